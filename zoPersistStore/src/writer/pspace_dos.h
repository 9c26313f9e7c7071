#pragma once

#include <mutex>

#include "containers/xdeque.h"
#include "lock_ranks.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoUtils/mutex.h"

namespace norv {

class PSpace;

// The dirty object set of one PSpace: its persistent objects changed since they were last
// written, in the order they first became dirty. Each is in the set at most once (it is added
// only when its dirty flag goes from clear to set) and has an OID. The set keeps its objects
// reachable for the collector until they are written.
//
// While the set has pending changes, its PSpace is pending with the writer (DosWriter), which
// keeps the flag and the dirty-PSpace list.
//
// Thread-safety: AddDirtyObject and WriteChangesToLSS under the PSpace's space lock (mode 1);
// the set's mutex serialises only VisitObjects (the collector), Transfer and the hand-over at
// the start of a write.
class NORV_API PSpaceDos {
 public:
  explicit PSpaceDos(PSpace& pspace) : pspace_(pspace) {}
  PSpaceDos(const PSpaceDos&) = delete;
  PSpaceDos& operator=(const PSpaceDos&) = delete;

  // Queues `p` (through PSpace::AddPOToDirtyObjectSet only) and marks the set pending.
  void AddDirtyObject(ptr<const IPersistable> p);
  // Makes the PSpace pending with the writer (which puts it on its dirty list), if it is not
  // pending already. Also used for changes of the PSpace's own records (roots, deletion queue),
  // so that the writer finds them.
  void MarkAsDirty();
  // Whether the PSpace is pending: changed since its last write began.
  bool HaveChangesToWriteToLss() const;
  std::int64_t GetNumDirtyObjects() const;
  // Takes out of the set the `count` objects that have no OID any more (made transient again by
  // PSpace::AdoptionScope, under the space lock since they were queued, so they lie among the
  // last ones); the others keep their order. Does not allocate.
  void ForgetTransient(std::int64_t count);
  void VisitObjects(IObjectVisitor& visitor) const;
  // Appends the other set's objects, in order, and empties it; marks this set pending when it
  // received any. The other set stays pending (its next write finds nothing).
  void Transfer(PSpaceDos& other);
  // The queued objects marked to be traced (kObjFlagTraceOnWrite) make the transient objects
  // they reference persistent, which queues those for this write, and note the persistent ones
  // they reference in the deletion queue's sharing. Before the deletion queue's record is
  // written, so that the record the transaction stores knows of every reference it stores. A
  // trace that throws leaves its mark, to be traced again. Reads nothing while no object of the
  // process is marked.
  void TraceMarkedObjects();
  // Writes every queued object into `txn` (its record, or the deletion of its element when it
  // is permanently deleted) and clears its dirty flag, then ends the pending state. Requires:
  // TraceMarkedObjects() ran since the last change. Objects queued meanwhile belong to the next
  // write. On an exception every taken object is queued again, still dirty, for the next write.
  void WriteChangesToLSS(ILssTransaction& txn);
  // After the commit of the transaction WriteChangesToLSS wrote into: forgets the objects it
  // wrote, or, when the commit failed, queues them again, dirty, in front of the set.
  void OnCommitted();
  void OnCommitFailed();

 private:
  PSpace& pspace_;
  // The writer's pending flag as this set last set it (under the space lock), so that queueing
  // an object into a pending set does not reach the writer.
  bool pending_ = false;
  // Changed under the space lock (AddDirtyObject takes no mutex); the hand-over to a write, the
  // collector's visit and Transfer also take mutex_, all of them under the space lock too.
  xdeque<ptr<const IPersistable>, 256> set_;
  // Written into a transaction whose commit is not known yet.
  xdeque<ptr<const IPersistable>, 256> uncommitted_ NORV_GUARDED_BY(mutex_);
  mutable Mutex mutex_{lock_ranks::kDirtyObjectSet};
};

}  // namespace norv
