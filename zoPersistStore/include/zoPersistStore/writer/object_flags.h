#pragma once
// The bits of an object's flag word that dirty tracking and permanent deletion use:
// kObjFlagPersistableDirty (2) queued in its PSpace's dirty object set with unwritten changes;
// kObjFlagReachedByDeletionWalk (4); kObjFlagPermanentlyDeleted (8) the next write deletes the
// object's element and binding treats it as absent; kObjFlagTraceOnWrite (16) the next write
// first makes the transient objects that the object references persistent
// (PSpace::MarkPersistableAsDirtyWithTrace). None of these lock: the caller holds the lock of
// the object's space.

#include <cstdint>

#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// Bit number `bit` (modulo 32) of the flag word.
NORV_API bool GetIObjectFlag(ptr<const IObject> po, int bit);
NORV_API void SetIObjectFlag(ptr<const IObject> po, int bit, bool value);
NORV_API std::uint32_t GetIObjectFlags(ptr<const IObject> po);

NORV_API bool IsPersistableDirty(ptr<const IPersistable> po);
NORV_API void SetPersistableDirtyFlag(ptr<const IPersistable> po);
NORV_API void ClearPersistableDirtyFlag(ptr<const IPersistable> po);
NORV_API bool IsPermanentlyDeleted(ptr<const IPersistable> po);
NORV_API bool IsTraceOnWrite(ptr<const IPersistable> po);
NORV_API void SetTraceOnWriteFlag(ptr<const IPersistable> po);
NORV_API void ClearTraceOnWriteFlag(ptr<const IPersistable> po);

}  // namespace norv
