#pragma once

#include <cstddef>
#include <cstdint>

#include "zoObject/iobject.h"
#include "zoObject/ptr.h"
#include "zoUtils/export.h"

namespace norv {

// An object space: a set of objects with its own lock (cspace_lock.h), collector, evictor,
// dependency-graph nodes (dg_node.h) and an array of pointer slots. Opaque: use the free
// functions below.
//
// Life cycle of the collector thread:
//
//   stopped --StartGc--> running --StopGc / StopGcAndEvictAllDgsNodes--> stopped
//      |                                                                    |
//      +------------------------------ Destroy -----------------------------+--> freed
//
// Collection: the objects reachable from the roots (AddGcRoot) through IObject::VisitObjects
// survive; every other registered object is told OnGarbageCollect and then Destroyed. While
// marking, a reference to a persistent object (IObjectVisitor::VisitPersistentRef) has its
// target evicted (cached pointer cleared, target not marked through it) when the target is not
// dirty (flag 2), was not touched since the previous collection, and keeping it would leave the
// space's evictable size over seven eighths of its memory budget (the margin lets a space that
// went over its budget load an eighth of it again before the next collection is due). The decision is taken once per target and
// collection and applied to every reference that reaches it, so no cached pointer survives to
// a freed object. Invariants the collector rests on:
//  (1) every registered object belongs to exactly one space and sits in its object table;
//  (2) objects are marked, visited and freed only under their space's lock;
//  (3) a collection calls OnGarbageCollect on all of its garbage before it Destroys any of it;
//  (4) an object names its space by the space's index (ObjSysState::spaceIndex), which names
//      that space while the object is registered with it; a space takes an index at
//      CreateCSpace and gives it back at Destroy, after it freed its objects, so an index is
//      reused only once no object holds it.
// Requires of applications: every reference between objects is reported by VisitObjects; a
// cached pointer refers into the space of the object holding it; an ordinary reference into
// another space is not followed, so its target must be kept alive there; pointers kept outside
// objects (stack, globals) are valid only while the thread holds the space's lock, or when the
// target is a root.
class CSpace;

// The function the collector thread of a space runs; an empty one (fn null) runs the default
// loop: SynchronousGc while WaitForGarbageCollect returns true.
struct GCThreadFn {
  void* context = nullptr;
  void (*fn)(void* context, CSpace* cs) = nullptr;
};

inline constexpr ptrdiff_t kNumCSpacePtrSlots = 16;
inline constexpr int64_t kUnlimitedMemoryBudget = INT64_MAX;

// A new, empty space with its collector stopped. `tag` is kept for the caller
// (GetCSpaceTag); the persistence library passes -2. The collector period starts at 1000 ms.
// Throws NorvSystemException when the process already has 4194303 spaces.
NORV_API CSpace* CreateCSpace(int tag, GCThreadFn gcThreadFn);
NORV_API int GetCSpaceTag(CSpace* cs);

// Frees the space: stops its collector, evicts its dependency-graph nodes, then frees every
// object still registered (OnGarbageCollect on all, then Destroy on all). Requires: no other
// thread uses the space or any of its objects, and the caller does not hold its lock.
NORV_API void Destroy(CSpace* cs);

// The period of the collector; <= 0 means collections happen only on request or memory
// pressure.
NORV_API void SetMilliSecsPerGc(CSpace* cs, int64_t milliSecs);
// Starts the collector: its thread, named "CSpace GC", starts when the first collection is
// due (one period after this call, or at once on RequestGc, memory over budget, or a change of
// the period), so a space stopped before then never starts one; one thread of the process
// ("CSpace GC start") watches the due times. Does nothing when the collector runs. The thread
// makes the space its current one and calls IOperationCallBacks::SetThreadLocalStorage before
// it runs the GCThreadFn.
NORV_API void StartGc(CSpace* cs);
// Asks the collector thread to stop (WaitForGarbageCollect returns false from now on, and a
// collection waiting for the space lock gives up) and joins it when it was started. Does
// nothing when the collector is not running. Throws NorvSystemException when called on the space's
// own collector thread.
NORV_API void StopGc(CSpace* cs);
// StopGc, then evicts every dependency-graph node of the space (under the space lock).
NORV_API void StopGcAndEvictAllDgsNodes(CSpace* cs);

// Blocks until the next collection is due: the period has passed since the previous one, a
// collection was requested (RequestGc, a node offered with TryEvict) or the evictable size is
// over budget. Returns false, at once or when woken, once StopGc has been asked.
NORV_API bool WaitForGarbageCollect(CSpace* cs);
// Wakes WaitForGarbageCollect for a collection now.
NORV_API void RequestGc(CSpace* cs);
// One full collection (and eviction of dependency-graph nodes) under the space lock (mode 1,
// re-entrant). On the space's collector thread, a wait for the lock ends without collecting
// when StopGc is asked.
NORV_API void SynchronousGc(CSpace* cs);
// The number of collections the space has run.
NORV_API uint64_t GetNumGcs(CSpace* cs);

// Moves every object, root and dependency-graph node of `from` into `to`, under both locks.
// The evictable sizes move with them. `from` stays a valid, empty space.
NORV_API void TransferCSpace(CSpace* from, CSpace* to);
// The number of objects registered with the space. Any thread (the count may be stale).
NORV_API size_t GetNumObjects(CSpace* cs);

// Pointer slots: kNumCSpacePtrSlots words that the space holds for its users, all null at
// first. The array stays at the same address for the space's life. Slot 0 holds the owning
// persistent space. Index out of range throws NorvSystemException.
NORV_API void** GetPtrSlotArray(CSpace* cs);
NORV_API void* GetPtrSlot(CSpace* cs, ptrdiff_t i);
NORV_API void SetPtrSlot(CSpace* cs, ptrdiff_t i, void* value);

// The space an object is registered with, or null (null object too). Any thread.
NORV_API CSpace* GetAssociatedCSpace(ptr<const IObject> object);
// GetPtrSlot(GetAssociatedCSpace(object), i) in one call, null when the object has no space.
// The same rules as those two; `i` out of range throws NorvSystemException.
NORV_API void* GetAssociatedPtrSlot(ptr<const IObject> object, ptrdiff_t i);

// The calling thread's current space (initially null).
NORV_API CSpace* GetThreadCSpace();
NORV_API void SetThreadCSpace(CSpace* cs);

// Hands a new object to the collector of the thread's current space (throws
// NorvSystemException when there is none), or of `cs`. The object must not be registered yet
// (throws NorvSystemException otherwise). Also throws NorvSystemException when the object's
// IObject table would be the process's 65536th; a refused object stays unregistered. Takes the
// space lock (re-entrant), so it is safe while the collector runs.
NORV_API void RegisterGcObject(ptr<IObject> object);
NORV_API void RegisterGcObject(CSpace* cs, ptr<IObject> object);

// Collection roots; a root is never freed and its references are followed. Counted: every
// AddGcRoot needs one RemoveGcRoot. The one-argument forms use the object's space (throws
// NorvSystemException when it has none). RemoveGcRoot of an object that is not a root throws.
NORV_API void AddGcRoot(CSpace* cs, ptr<IObject> object);
NORV_API void AddGcRoot(ptr<IObject> object);
NORV_API void RemoveGcRoot(CSpace* cs, ptr<IObject> object);
NORV_API void RemoveGcRoot(ptr<IObject> object);

// Marks an object as used since the last collection: the evictor keeps it at the next one.
// Any thread; null is ignored.
NORV_API void SetTouched(ptr<IObject> object);
// The size the evictor counts for the object (e.g. its serialised size; counted up to
// INT32_MAX). May be called before
// the object is registered (the size is counted from registration on); afterwards, under the
// space lock. A registration or size report that takes the space over budget requests a
// collection.
NORV_API void SetEvictableObjectSizeInBytes(ptr<const IObject> object, int64_t bytes);
// SetEvictableObjectSizeInBytes for many objects of one space in a row, under its lock: the
// space's total changes once, when the batch is flushed (Flush, or destruction), instead of by
// one atomic update per object. An object of another space, or of none, is sized at once as by
// SetEvictableObjectSizeInBytes. Flush before the space lock is released: a transfer of the
// space's objects takes the total as it stands. One thread; not copyable.
class NORV_API EvictableSizeBatch {
 public:
  explicit EvictableSizeBatch(CSpace* cs);
  ~EvictableSizeBatch();
  EvictableSizeBatch(const EvictableSizeBatch&) = delete;
  EvictableSizeBatch& operator=(const EvictableSizeBatch&) = delete;
  // Throws as SetEvictableObjectSizeInBytes.
  void Set(ptr<const IObject> object, int64_t bytes);
  // Applies the sizes set so far to the space's total. The total is changed even when the
  // collection it requests (crossing the budget) fails to start, which then throws; the
  // destructor drops that failure.
  void Flush();

 private:
  CSpace* const cs_;
  const uint32_t index_;
  int64_t delta_ = 0;
};
// The space's evictable budget; kUnlimitedMemoryBudget (the default) never evicts for size.
NORV_API void SetMemoryBudgetInBytes(CSpace* cs, int64_t bytes);
NORV_API int64_t GetMemoryBudgetInBytes(CSpace* cs);
// Sum of the evictable sizes of the space's registered objects.
NORV_API int64_t GetEvictableBytes(CSpace* cs);

// The hook that a persistable object's OnGarbageCollect calls (the persistence library removes
// the object from its resident object table). Null (the default) does nothing. Returns the
// previous hook. Install it before any collection runs.
using PersistableCollectHook = void (*)(ptr<IPersistable> object);
NORV_API PersistableCollectHook SetPersistableCollectHook(PersistableCollectHook hook);
NORV_API PersistableCollectHook GetPersistableCollectHook();

}  // namespace norv
