#pragma once
// The space's representation, shared by the lock, the collector, the dependency graph and the
// mutation API. Lock order inside the runtime: a space lock (Lock/LockMultipleCSpaces, the only
// place that takes several), then the graph mutex (dg_node.cc), then a space's gcMu_ or lockMu_,
// the object-table registry's mutex (object_table.cc) or the space registry's (space_registry.cc)
// (leaf mutexes, never held while calling out).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "object_table.h"
#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/dg_node.h"
#include "zoObject/iobject.h"
#include "zoObject/obj_sys_state.h"
#include "zoUtils/mutex.h"
#include "zoUtils/thread_annotations.h"
#include "zoUtils/xvector.h"

namespace norv {

// A token unique to the calling thread while it lives (the address of a thread-local).
const void* ThisThreadToken();
// Returns once no thread is walking the chain of waits (WaitWouldCloseCycle in cspace_lock.cc):
// called before a space is freed, after no thread waits for it any more, so that no walk still
// holds its address.
void AwaitWaitChainWalks();

// Space index -> space, for the index every registered object holds (invariant (4) of
// cspace.h). Find takes no lock: a fixed array of chunk pointers, each chunk (but the first,
// which is static) allocated when its first index is given and never freed, so a reader never
// meets freed memory. Take and GiveBack take the registry's mutex (a leaf), which guards the
// free indexes.
class SpaceRegistry {
 public:
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunkSize = uint32_t{1} << kChunkBits;
  static constexpr uint32_t kMaxChunks = 4096;
  // Indexes run from 1 below this; 0 names no space.
  static constexpr uint32_t kLimit = kChunkSize * kMaxChunks;

  // A free index, naming no space until Publish. Throws NorvSystemException when all are taken.
  NORV_API static uint32_t Take();
  // From now on `index` (from Take) names `cs`.
  static void Publish(uint32_t index, CSpace* cs);
  // `index` names no space any more and may be taken again. Requires: no object holds it.
  NORV_API static void GiveBack(uint32_t index) noexcept;

  // The space `index` names; null for 0. Requires: 0 or an index taken (its chunk exists).
  // Any thread.
  static CSpace* Find(uint32_t index) {
    return chunks_[index >> kChunkBits]
        .load(std::memory_order_acquire)[index & (kChunkSize - 1)]
        .load(std::memory_order_acquire);
  }

 private:
  // The first chunk is static, so that index 0 needs no test. Not exported: Find is used inside
  // the library only, which reaches the array without an indirection.
  static std::atomic<std::atomic<CSpace*>*> chunks_[kMaxChunks];
};

// The collector's word of an object (ObjSysState::gcState): the epoch of the collection that
// wrote it, shifted by kGcEpochShift, and the bits below, which hold only in that collection.
inline constexpr uint32_t kGcMarked = 1;   // reached: survives the sweep
inline constexpr uint32_t kGcDecided = 2;  // its eviction was decided at a persistent reference
inline constexpr uint32_t kGcEvict = 4;    // ... and the decision was to evict it
inline constexpr uint32_t kGcEpochShift = 3;
// Epochs run from 1 below this; the collector resets every word before it starts them again.
inline constexpr uint32_t kGcEpochLimit = uint32_t{1} << (32 - kGcEpochShift);

class CSpace {
 public:
  CSpace(int tag, GCThreadFn fn, uint32_t index) : tag_(tag), gcThreadFn_(fn), index_(index) {}

  // Set at construction, never changed.
  const int tag_;
  const GCThreadFn gcThreadFn_;
  // The space's index in the SpaceRegistry: what its objects hold.
  const uint32_t index_;

  // --- The space lock (cspace_lock.cc). owner_ is read by any thread without lockMu_: a
  // thread compares it with its own token, which only it stores. depth_ and mode_ are touched
  // only by the owner. waiters_ counts threads inside the slow path; an unlocker that sees it
  // non-zero notifies under lockMu_ (seq_cst on owner_ and waiters_ makes either the unlocker
  // see the waiter or the waiter see the free lock).
  std::atomic<const void*> owner_{nullptr};
  int depth_ = 0;
  ECSpaceLockMode mode_ = CSLM_WRITE;
  std::atomic<int> waiters_{0};
  // Threads inside Unlock past the point where the lock is free: another thread may take the
  // lock at once, so Destroy waits for this to be 0 before it frees the space.
  std::atomic<int> unlocking_{0};
  Mutex lockMu_;
  CondVar lockCv_;

  bool HeldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == ThisThreadToken();
  }

  // --- Objects, guarded by the space lock.
  ObjectTable objects_;
  // Roots with their counts, keyed by object address.
  std::unordered_map<void*, std::pair<ptr<IObject>, size_t>> roots_;
  // The last collection's epoch (below kGcEpochLimit).
  uint32_t epoch_ = 0;
  // Written under the space lock; read by any thread (GetNumObjects, budget checks).
  std::atomic<size_t> numObjects_{0};
  std::atomic<int64_t> evictableBytes_{0};
  std::atomic<int64_t> budget_{kUnlimitedMemoryBudget};
  std::atomic<uint64_t> numGcs_{0};

  // --- Pointer slots: written by their users, read by any thread.
  void* slots_[kNumCSpacePtrSlots] = {};

  // --- The collector thread, guarded by gcMu_ (stop_ is also read without it: by a collection
  // waiting for the space lock).
  Mutex gcMu_;
  CondVar gcCv_;
  std::thread gcThread_ NORV_GUARDED_BY(gcMu_);
  std::thread::id gcThreadId_ NORV_GUARDED_BY(gcMu_);
  std::atomic<bool> stop_{false};
  // StartGc ran and StopGc has not: the thread runs, or starts when the first collection is due.
  bool gcArmed_ NORV_GUARDED_BY(gcMu_) = false;
  bool requested_ NORV_GUARDED_BY(gcMu_) = false;
  int64_t msPerGc_ NORV_GUARDED_BY(gcMu_) = 1000;
  std::chrono::steady_clock::time_point lastGc_ NORV_GUARDED_BY(gcMu_) =
      std::chrono::steady_clock::now();

  // --- Dependency-graph nodes, guarded by the graph mutex (dg_node.cc).
  std::unordered_set<DGBaseNode*> dgNodes_;
};

// Locks `cs` for the calling thread; when `abort` is given and becomes true while waiting, gives
// up and returns false.
bool LockSpace(CSpace* cs, ECSpaceLockMode mode, const std::atomic<bool>* abort);
// Wakes the threads waiting in LockSpace (so that they re-check their abort flag).
void WakeLockWaiters(CSpace* cs);

// The dependency graph's side of a collection (dg_node.cc). Each requires the space lock.
void EvictDgNodesForCollection(CSpace* cs, bool all);
void VisitDgContainingObjects(CSpace* cs, IObjectVisitor& visitor);
void TransferDgNodes(CSpace* from, CSpace* to);

// The collector (collector.cc). Each requires the space lock.
void RunCollection(CSpace* cs);
// Frees every registered object (OnGarbageCollect on all, then Destroy), until none is left.
void FreeAllObjects(CSpace* cs);

// Throws NorvSystemException with `what` when `cs` is null.
void CheckSpace(const CSpace* cs, const char* what);

}  // namespace norv
