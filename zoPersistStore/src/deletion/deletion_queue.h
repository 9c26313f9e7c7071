#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

#include "containers/paged_stack.h"
#include "containers/xdeque_io.h"
#include "deletion/deletion_batch.h"
#include "deletion/live_object_set.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/residency/pref_visitor.h"

namespace norv {

class PSpace;
class PSpaceHost;
class ROT;

// What a deletion queue reaches of its PSpace, handed over by the PSpace when it creates the
// queue: its resident table (the batches and the marking bind through it), its store's host
// (the writer's deletion list), how to mark the PSpace dirty (so that the writer stores the
// queue's record), and how to visit the references of its named roots (where marking starts).
struct DeletionQueueOwner {
  PSpace* pspace;
  ROT& rot;
  PSpaceHost& host;
  std::function<void()> markDirty;
  std::function<void(IPrefVisitor&)> visitRoots;
};

// The queue of permanent deletions of one PSpace: single objects, and roots of sub-trees that
// are deleted with everything they own. Requests only append OIDs; the writer takes them into
// the main queues when it writes the PSpace and stores those in the queue's own record
// (doc/format.md, "Deletion-queue record"), so that deletion resumes after a reopen.
//
// The writer deletes in batches (DeleteSomeObjects), each in one store transaction that also
// rewrites this record, so the stored record always names exactly the accepted deletions not
// yet done. A batch takes the queued single objects (at most kMaxBatch), then sub-tree roots
// from the back while it holds fewer than kMinBatch OIDs; a root's walk deletes every object it
// reaches through references, except objects that represent sub-trees (or that would grow the
// batch past kMaxBatch), which are deferred as sub-tree roots of their own, so the walk
// proceeds depth first across batches.
//
// A sub-tree walk never deletes an object that is still reachable from the PSpace's named
// roots. Two things decide it (doc/deletion.md):
//  (D1) Sharing. The queue keeps the set of the PSpace's objects that may be referenced from
//       more than one place: every object to which a reference was stored while it already had
//       an OID (NoteReference, called wherever the library stores a reference: the operation
//       callbacks, making objects persistent, named roots, B+ tree entries, objects traced on
//       write; an explicit sub-tree request notes its root too). An object outside the set has
//       had one reference only, from the object that made it persistent. So a dropped root
//       outside the set is unreachable, and so is everything outside the set that the walk
//       reaches from it: they are deleted without looking at the rest of the PSpace.
//  (D2) Reachability, for the rest. Roots and objects in the set are decided by an incremental
//       marking cycle (LiveObjectSet) that advances by at most kMarkBudget objects per batch.
//       Such a root is decided only by a cycle that began after it was queued (LiveObjectSet
//       (3)): it waits in the list for the next cycle, which begins once the current one has no
//       roots left to decide; a walk that meets a marked object in the set defers it likewise.
// The set is kept from the PSpace's creation (IsTracking()). A PSpace stored before the set
// existed, one that received another untracked PSpace's objects, and one whose set outgrew
// kMaxShared, are untracked: every root is decided by marking, as if every object were shared.
//
// Thread-safety: under the PSpace's space lock.
class NORV_API DeletionQueue {
 public:
  // `dirty` is true for a new PSpace (its empty record is written at its first write).
  // A new PSpace's queue tracks sharing from the start; an opened one as its record says.
  DeletionQueue(bool dirty, DeletionQueueOwner owner)
      : owner_(std::move(owner)), dirty_(dirty), tracking_(dirty) {}
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;

  // Requests; an object without OID (a null OID) is ignored. A sub-tree requested by its object
  // may still be referenced, so its root is noted shared (decided by marking); DropSubTree is
  // for a root whose one reference was just dropped (the operation callbacks, a B+ tree's old
  // root). It needs no bind, so a reference to an object deleted meanwhile can still be dropped.
  void AsyncPermanentlyDeleteObject(ptr<IPersistable> p);
  void AsyncPermanentlyDeleteSubTree(ptr<IPersistable> p);
  void DropSubTree(OID oid);
  // Moves the requests into the main queues (marking the record dirty) and puts the PSpace on
  // the deletion list when the main queues were empty.
  void AccumulateDelta();
  // Takes over the other queue's work as requests of this queue; the other's record is then
  // rewritten empty.
  void Transfer(DeletionQueue& other);
  bool HaveObjectsToDelete() const { return HaveSubTrees() || !objectsToDelete_.empty(); }
  bool HaveSubTrees() const {
    return !subTreesToDelete_.empty() || !checkSubTrees_.empty() || !laterSubTrees_.empty();
  }
  bool HaveRequests() const { return !subTreeRequests_.empty() || !objectRequests_.empty(); }

  // One deletion batch of the PSpace into `txn`, which the caller commits together with this
  // queue's record (WriteDQToLssIfDirty). Resident objects of the batch are marked permanently
  // deleted. A root or reference that names no object is skipped. The caller holds the space
  // locks of the PSpace's group with the PSpace current; when `txn` is not committed, the caller
  // undoes the batch with RestoreBatch. Exceptions of loading propagate.
  void DeleteSomeObjects(ILssTransaction& txn, DeletionBatch& batch);
  // Puts back what `batch` took from the queues and clears the flags it set.
  void RestoreBatch(const DeletionBatch& batch);
  // Appends a sub-tree root found by a batch's walk: by a walk from an unshared root, to the
  // roots to classify; by a walk the marking decided (the object is unmarked), to the roots the
  // current cycle decides.
  void DeferSubTree(OID oid, bool decidedByCycle) {
    (decidedByCycle ? checkSubTrees_ : subTreesToDelete_).push_back(oid);
    dirty_ = true;
  }
  // Appends a root to decide by the next cycle: one classified shared, or an object in the
  // shared set that a walk reached (marked, or met by a walk no cycle decided).
  void DeferToNextCycle(OID oid) {
    laterSubTrees_.push_back(oid);
    dirty_ = true;
  }
  // Hooks of the PSpace, under its lock: `oid`'s references are about to change; a named root
  // was added.
  void OnObjectChanging(OID oid) { live_.OnObjectChanging(oid); }

  // (D1) A reference to `target` was stored (a null OID is ignored): once an object had an OID,
  // every further reference stored to it makes it shared. Nothing while moving references.
  void NoteReference(OID target) {
    if (tracking_ && movingDepth_ == 0 && !target.IsNull()) NoteShared(target);
  }
  // Forgets that `target` may be shared: for an OID taken back from an object that is
  // transient again (PSpace::AdoptionScope), whose every note was made since it was given.
  void ForgetShared(OID target) { shared_.erase(target.GetValue()); }
  // While one lives, the references the PSpace makes persistent are moved, not added (a B+ tree
  // node split moves entries and children into a new node): NoteReference does nothing.
  class MovingReferences {
   public:
    explicit MovingReferences(DeletionQueue& q) : q_(q) { ++q_.movingDepth_; }
    ~MovingReferences() { --q_.movingDepth_; }
    MovingReferences(const MovingReferences&) = delete;
    MovingReferences& operator=(const MovingReferences&) = delete;

   private:
    DeletionQueue& q_;
  };
  // True when `oid` may be referenced from more than one place (always when untracked).
  bool MayBeShared(OID oid) const { return !tracking_ || shared_.count(oid.GetValue()) != 0; }
  bool IsTracking() const { return tracking_; }
  // Scratch of the operation callbacks: the targets of a value being assigned, collected before
  // the assignment and dropped after it unless the new value holds them too.
  std::vector<std::uint64_t>& AssignedValueTargets() { return assignedValueTargets_; }
  std::size_t GetNumShared() const { return shared_.size(); }
  // Objects that the deletion walks bound by OID (each such bind may load: an upper bound of
  // their loads), and sub-tree roots decided without marking, so far. (The marking's binds:
  // GetLiveObjectSet().GetNumScans().)
  std::uint64_t GetNumWalkBinds() const { return walkBinds_; }
  std::uint64_t GetNumRootsDecidedUnshared() const { return rootsUnshared_; }
  void CountWalkBind() { ++walkBinds_; }
  void OnRootsChanged() { live_.OnRootsChanged(); }
  const LiveObjectSet& GetLiveObjectSet() const { return live_; }

  static constexpr std::int64_t kMinBatch = 10;
  static constexpr std::int64_t kMaxBatch = 1024;
  // Objects a batch's marking step scans at most.
  static constexpr std::int64_t kMarkBudget = 4096;
  // Shared objects kept at most; beyond, the PSpace is untracked (the set is stored in the
  // queue's record, rewritten whenever the set changes).
  static constexpr std::size_t kMaxShared = 65536;
  // Tests shrink the budget so that small PSpaces take many batches to mark.
  void TEST_SetMarkBudget(std::int64_t budget) { markBudget_ = budget; }
  // And the bound of the shared set, to reach it with a few objects.
  void TEST_SetMaxShared(std::size_t max) { maxShared_ = max; }

  void WriteDQToLssIfDirty(OID oid, PSpace* ps, ILssTransaction& txn);
  void Serialise(Archive& ar) const;
  void Deserialise(InputArchive& ar);
  // Reads the record at `oid`: DerefDanglingOidException when absent, DamagedRecordException
  // (a NorvSystemException) naming the OID when damaged.
  void ReadFromLss(ILogStructuredStore* lss, OID oid);

  bool IsDirty() const { return dirty_; }
  void MarkDirty() { dirty_ = true; }
  // The sub-tree roots not classified yet; those the current marking cycle decides; those
  // waiting for the next cycle.
  const OidDeque& GetSubTreesToDelete() const { return subTreesToDelete_; }
  const OidDeque& GetCheckSubTrees() const { return checkSubTrees_; }
  const OidDeque& GetLaterSubTrees() const { return laterSubTrees_; }
  const OidDeque& GetObjectsToDelete() const { return objectsToDelete_; }

 private:
  // Forgets the marks and begins a cycle, which decides the roots that waited for it.
  void StartCycle();
  void NoteShared(OID target);
  // Deletes the root `oid` and what its walk reaches into `batch`.
  void Walk(OID oid, DeletionBatch& batch, PagedStack<ptr<IPersistable>, 1024>& stack,
            IPrefVisitor& visitor);

  const DeletionQueueOwner owner_;
  bool dirty_;
  OidDeque subTreeRequests_;
  OidDeque subTreesToDelete_;
  OidDeque objectRequests_;
  OidDeque objectsToDelete_;
  // Not stored apart (the record holds them before subTreesToDelete_): the roots the current
  // cycle decides, and those that wait for the next one.
  OidDeque checkSubTrees_;
  OidDeque laterSubTrees_;
  // (D1): stored.
  bool tracking_;
  std::unordered_set<std::uint64_t> shared_;
  int movingDepth_ = 0;
  std::vector<std::uint64_t> assignedValueTargets_;
  std::uint64_t walkBinds_ = 0;
  std::uint64_t rootsUnshared_ = 0;
  std::int64_t markBudget_ = kMarkBudget;
  std::size_t maxShared_ = kMaxShared;
  LiveObjectSet live_;  // not stored
};

}  // namespace norv
