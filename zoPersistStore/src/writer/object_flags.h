#pragma once
// The bits of an object's flag word that dirty tracking and permanent deletion use (values as
// masks from zoObject/obj_sys_state.h, bit numbers below):
//   bit 1, kObjFlagPersistableDirty (2): queued in its PSpace's dirty object set with unwritten
//     changes;
//   bit 2, kObjFlagReachedByDeletionWalk (4): taken by a deletion batch (as a sub-tree root or
//     reached by its walk); a later walk stops at it;
//   bit 3, kObjFlagPermanentlyDeleted (8): the next write deletes the object's element and
//     binding treats it as absent;
//   bit 4, kObjFlagTraceOnWrite (16): the next write first makes the transient objects that the
//     object references persistent (PSpace::MarkPersistableAsDirtyWithTrace).
// Bit 0 is unused; bits 16 and above belong to the runtime. The flag word lives in memory only:
// it never reaches the store file. None of these lock: the caller holds the lock of the
// object's space.

#include <cstdint>

#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// Bit numbers of the library's flags, for GetIObjectFlag / SetIObjectFlag.
inline constexpr int kObjFlagBitPersistableDirty = 1;
inline constexpr int kObjFlagBitReachedByDeletionWalk = 2;
inline constexpr int kObjFlagBitPermanentlyDeleted = 3;
inline constexpr int kObjFlagBitTraceOnWrite = 4;
static_assert((1u << kObjFlagBitPersistableDirty) == kObjFlagPersistableDirty);
static_assert((1u << kObjFlagBitReachedByDeletionWalk) == kObjFlagReachedByDeletionWalk);
static_assert((1u << kObjFlagBitPermanentlyDeleted) == kObjFlagPermanentlyDeleted);
static_assert((1u << kObjFlagBitTraceOnWrite) == kObjFlagTraceOnWrite);
static_assert(((kObjFlagPersistableDirty | kObjFlagReachedByDeletionWalk |
                kObjFlagPermanentlyDeleted | kObjFlagTraceOnWrite) &
               kObjFlagRuntimeMask) == 0,
              "the library's flags lie outside the runtime's bits");

// Bit number `bit` (modulo 32) of the flag word.
NORV_API bool GetIObjectFlag(ptr<const IObject> po, int bit);
NORV_API void SetIObjectFlag(ptr<const IObject> po, int bit, bool value);
NORV_API std::uint32_t GetIObjectFlags(ptr<const IObject> po);

NORV_API bool IsPersistableDirty(ptr<const IPersistable> po);
NORV_API void SetPersistableDirtyFlag(ptr<const IPersistable> po);
NORV_API void ClearPersistableDirtyFlag(ptr<const IPersistable> po);
NORV_API bool IsPermanentlyDeleted(ptr<const IPersistable> po);
// The flag alone. A resident object's table entry mirrors it: change it through
// ROT::SetPermanentlyDeleted, which changes both.
NORV_API void MarkPermanentlyDeleted(ptr<const IPersistable> po);
NORV_API void ClearPermanentlyDeleted(ptr<const IPersistable> po);
NORV_API bool IsReachedByDeletionWalk(ptr<const IPersistable> po);
NORV_API void MarkReachedByDeletionWalk(ptr<const IPersistable> po);
NORV_API void ClearReachedByDeletionWalk(ptr<const IPersistable> po);
NORV_API bool IsTraceOnWrite(ptr<const IPersistable> po);
NORV_API void SetTraceOnWriteFlag(ptr<const IPersistable> po);
NORV_API void ClearTraceOnWriteFlag(ptr<const IPersistable> po);
// At least the number of objects of the process that carry kObjFlagTraceOnWrite (set and
// cleared through the functions above, SetIObjectFlag included; an object freed with its mark
// still counts); 0 only when none does. Read under a space lock, it holds for the objects of
// that space: their marks are set and cleared under it.
NORV_API std::int64_t CountTraceOnWriteFlags();

}  // namespace norv
