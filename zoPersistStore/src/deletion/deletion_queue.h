#pragma once

#include "deletion/deletion_batch.h"
#include "deletion/live_object_set.h"
#include "zoPersistStore/containers/xdeque_io.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"

namespace norv {

class PSpace;

// The queue of permanent deletions of one PSpace: single objects, and roots of sub-trees that
// are deleted with everything they own. Requests only append OIDs; the writer takes them into
// the main queues when it writes the PSpace and stores those in the queue's own record:
//
//   schema (varint, 1) | sub-trees to delete (stored OID deque) | objects to delete (same)
//
// so that deletion resumes after a reopen.
//
// The writer deletes in batches (DeleteSomeObjects), each in one store transaction that also
// rewrites this record, so the stored record always names exactly the accepted deletions not
// yet done. A batch takes the queued single objects (at most kMaxBatch), then sub-tree roots
// from the back while it holds fewer than kMinBatch OIDs; a root's walk deletes every object it
// reaches through references, except objects that represent sub-trees (or that would grow the
// batch past kMaxBatch), which are deferred as sub-tree roots of their own, so the walk
// proceeds depth first across batches.
//
// A sub-tree walk never deletes an object that is still reachable from the PSpace's named roots.
// Reachability comes from an incremental marking cycle (LiveObjectSet) that advances by at most
// kMarkBudget objects per batch, so a batch holds the space lock for bounded work however large
// the PSpace. Sub-tree roots are decided only by a cycle that began after they were queued
// (LiveObjectSet (3)): those queued while a cycle runs, and the marked objects a walk reaches
// (which may have been dropped since they were marked), wait in a second list for the next
// cycle, which begins once the current one has no decisions left. Both lists are stored as one.
//
// Thread-safety: under the PSpace's space lock.
class NORV_API DeletionQueue {
 public:
  // `dirty` is true for a new PSpace (its empty record is written at its first write).
  explicit DeletionQueue(bool dirty) : dirty_(dirty) {}
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;

  // Requests; an object without OID (a null OID) is ignored. The OID forms need no bind, so a
  // reference to an object deleted meanwhile can still be dropped.
  void AsyncPermanentlyDeleteObject(PSpace* ps, ptr<IPersistable> p);
  void AsyncPermanentlyDeleteSubTree(PSpace* ps, ptr<IPersistable> p);
  void AsyncPermanentlyDeleteSubTree(PSpace* ps, OID oid);
  // Moves the requests into the main queues (marking the record dirty) and puts the PSpace on
  // the deletion list when the main queues were empty.
  void AccumulateDelta(PSpace* ps);
  // Takes over the other queue's work as requests of this queue; the other's record is then
  // rewritten empty.
  void Transfer(DeletionQueue& other);
  bool HaveObjectsToDelete() const {
    return !subTreesToDelete_.empty() || !laterSubTrees_.empty() || !objectsToDelete_.empty();
  }
  bool HaveRequests() const { return !subTreeRequests_.empty() || !objectRequests_.empty(); }

  // One deletion batch of `ps` into `txn`, which the caller commits together with this
  // queue's record (WriteDQToLssIfDirty). Resident objects of the batch are marked permanently
  // deleted. A root or reference that names no object is skipped. The caller holds the space
  // locks of the PSpace's group with `ps` current; when `txn` is not committed, the caller
  // undoes the batch with RestoreBatch. Exceptions of loading propagate.
  void DeleteSomeObjects(PSpace* ps, ILssTransaction& txn, DeletionBatch& batch);
  // Puts back what `batch` took from the queues and clears the flags it set.
  void RestoreBatch(const DeletionBatch& batch);
  // Appends a sub-tree root found by a batch's walk (unmarked: decided by the current cycle).
  void DeferSubTree(OID oid) {
    subTreesToDelete_.push_back(oid);
    dirty_ = true;
  }
  // Appends a marked object a batch's walk reached, for the next cycle to decide.
  void DeferToNextCycle(OID oid) {
    laterSubTrees_.push_back(oid);
    dirty_ = true;
  }
  // Hooks of the PSpace, under its lock: `oid`'s references are about to change; a named root
  // was added.
  void OnObjectChanging(OID oid) { live_.OnObjectChanging(oid); }
  void OnRootsChanged() { live_.OnRootsChanged(); }
  const LiveObjectSet& GetLiveObjectSet() const { return live_; }

  static constexpr std::int64_t kMinBatch = 10;
  static constexpr std::int64_t kMaxBatch = 1024;
  // Objects a batch's marking step scans at most.
  static constexpr std::int64_t kMarkBudget = 4096;
  // Tests shrink the budget so that small PSpaces take many batches to mark.
  void TEST_SetMarkBudget(std::int64_t budget) { markBudget_ = budget; }

  void WriteDQToLssIfDirty(OID oid, PSpace* ps, ILssTransaction& txn);
  void Serialise(Archive& ar) const;
  void Deserialise(InputArchive& ar);
  // Reads the record at `oid`: DerefDanglingOidException when absent, DamagedRecordException
  // (a NorvSystemException) naming the OID when damaged.
  void ReadFromLss(ILogStructuredStore* lss, OID oid);

  bool IsDirty() const { return dirty_; }
  void MarkDirty() { dirty_ = true; }
  // The sub-tree roots the current (or next) marking cycle decides; those waiting for the
  // cycle after it.
  const OidDeque& GetSubTreesToDelete() const { return subTreesToDelete_; }
  const OidDeque& GetLaterSubTrees() const { return laterSubTrees_; }
  const OidDeque& GetObjectsToDelete() const { return objectsToDelete_; }

 private:
  // Forgets the marks and begins a cycle, which decides every sub-tree root queued so far.
  void StartCycle();

  bool dirty_;
  OidDeque subTreeRequests_;
  OidDeque subTreesToDelete_;
  OidDeque objectRequests_;
  OidDeque objectsToDelete_;
  // Not stored apart (the record holds them before subTreesToDelete_): roots queued after the
  // current cycle began.
  OidDeque laterSubTrees_;
  // How many of subTreeRequests_ were made before the current cycle began.
  std::int64_t requestsBeforeCycle_ = 0;
  std::int64_t markBudget_ = kMarkBudget;
  LiveObjectSet live_;  // not stored
};

}  // namespace norv
