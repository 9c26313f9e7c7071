#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace norv {

// Bits of the object flag word. The values 2, 4, 8 and 16 belong to the persistence library;
// the runtime uses only bits 16 and above (values from 1 << 16).
inline constexpr uint32_t kObjFlagPersistableDirty = 2;
inline constexpr uint32_t kObjFlagReachedByDeletionWalk = 4;
inline constexpr uint32_t kObjFlagPermanentlyDeleted = 8;
inline constexpr uint32_t kObjFlagTraceOnWrite = 16;
// Set by SetTouched, cleared by every collection of the object's space.
inline constexpr uint32_t kObjFlagTouched = 1u << 16;
// The mask of the bits that belong to the runtime.
inline constexpr uint32_t kObjFlagRuntimeMask = 0xffff0000u;

// The runtime header every object starts with. The object's class constructs it (the object
// mixins do so) and never touches it otherwise; the runtime fills it when the object is
// registered with a space (RegisterGcObject).
//
// Thread-safety: `flags` may be read and changed by any thread (atomic; the persistence library
// sets its bits under the owner's space lock). `spaceIndex` is written under the locks of the
// spaces concerned and may be read by any thread. Every other member belongs to the collector
// of the owning space and is touched only under that space's lock.
struct ObjSysState {
  ObjSysState() = default;
  ObjSysState(const ObjSysState&) = delete;
  ObjSysState& operator=(const ObjSysState&) = delete;

  std::atomic<uint32_t> flags{0};
  // The collector's word: (epoch << 3) | bits, whose bits (marked reachable, eviction decided,
  // evict) hold only while the epoch is the space's current one; 0 at registration. Epochs
  // stay below 2^29 (the collector starts them again at 1 before).
  uint32_t gcState = 0;
  // The index of the space the object is registered with (0 before registration): an index
  // names one space while any object holds it (invariant (4) of cspace.h).
  std::atomic<uint32_t> spaceIndex{0};
  // Size in bytes that the evictor counts for the object (SetEvictableObjectSizeInBytes),
  // at most INT32_MAX.
  int32_t evictableSize = 0;
};
// 16 bytes: every object carries it.
static_assert(sizeof(ObjSysState) == 16, "the header grew");

}  // namespace norv
