#include "deletion/deletion_queue.h"

#include <algorithm>

#include "containers/paged_stack.h"
#include "deletion/object_deleter_pref_visitor.h"
#include "residency/rot.h"
#include "store/record_reader.h"
#include "store/pspace_host.h"
#include "writer/object_flags.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

constexpr int kDeletionQueueSchema = 2;

void AppendAll(OidDeque& to, OidDeque& from) {
  for (OID oid : from) to.push_back(oid);
  from.clear();
}

void ClearReachedFlag(ROT& rot, OID oid) {
  if (const ptr<IPersistable> p = rot.FindLiveResidentObject(oid))
    ClearReachedByDeletionWalk(p);
}

}  // namespace

void DeletionQueue::AsyncPermanentlyDeleteObject(ptr<IPersistable> p) {
  const OID oid = GetOid(p);
  if (oid.IsNull()) return;
  objectRequests_.push_back(oid);
  owner_.markDirty();
}

void DeletionQueue::AsyncPermanentlyDeleteSubTree(ptr<IPersistable> p) {
  const OID oid = GetOid(p);
  if (oid.IsNull()) return;
  // The caller may still hold a reference to it somewhere: marking decides.
  NoteReference(oid);
  DropSubTree(oid);
}

void DeletionQueue::DropSubTree(OID oid) {
  if (oid.IsNull()) return;
  subTreeRequests_.push_back(oid);
  owner_.markDirty();
}

void DeletionQueue::NoteShared(OID target) {
  if (!shared_.insert(target.GetValue()).second) return;
  dirty_ = true;
  if (shared_.size() > maxShared_) {
    // Untracked from now on (D2 decides every root); stored so at the next write.
    tracking_ = false;
    std::unordered_set<std::uint64_t>().swap(shared_);
  }
}

void DeletionQueue::AccumulateDelta() {
  if (!HaveRequests()) return;
  if (!HaveObjectsToDelete()) owner_.host.AddToDeletionList(owner_.pspace);
  dirty_ = true;
  // A root that may be shared waits for a cycle (D2); the others are classified again when a
  // batch takes them, since a reference to one may be stored before that (D1).
  for (OID oid : subTreeRequests_) {
    (MayBeShared(oid) ? laterSubTrees_ : subTreesToDelete_).push_back(oid);
  }
  subTreeRequests_.clear();
  AppendAll(objectsToDelete_, objectRequests_);
}

void DeletionQueue::StartCycle() {
  AppendAll(checkSubTrees_, laterSubTrees_);
  live_.StartCycle();
}

void DeletionQueue::Transfer(DeletionQueue& other) {
  if (other.HaveObjectsToDelete()) {
    AppendAll(subTreeRequests_, other.laterSubTrees_);
    AppendAll(subTreeRequests_, other.checkSubTrees_);
    AppendAll(subTreeRequests_, other.subTreesToDelete_);
    AppendAll(objectRequests_, other.objectsToDelete_);
    other.dirty_ = true;
  }
  AppendAll(subTreeRequests_, other.subTreeRequests_);
  AppendAll(objectRequests_, other.objectRequests_);
  // The objects moved in bring what is known of their sharing, or the lack of it.
  if (tracking_ && !other.tracking_) {
    tracking_ = false;
    std::unordered_set<std::uint64_t>().swap(shared_);
  } else if (tracking_) {
    for (std::uint64_t v : other.shared_) NoteShared(OID::FromValue(v));
  }
  if (!other.shared_.empty()) {
    std::unordered_set<std::uint64_t>().swap(other.shared_);
    other.dirty_ = true;
  }
  dirty_ = true;
  other.live_.Stop();
  // The objects moved in were never marked: a running cycle starts over.
  if (live_.IsActive()) StartCycle();
}

namespace {

// Takes the last OID of `q`, remembering it in `taken` when it was there before the batch began
// (below `lowWater`, which follows).
OID TakeBack(OidDeque& q, std::int64_t& lowWater, std::vector<OID>& taken) {
  const OID oid = q.back();
  if (q.size() == lowWater) {
    taken.push_back(oid);
    --lowWater;
  }
  q.pop_back();
  return oid;
}

void PutBack(OidDeque& q, std::int64_t lowWater, const std::vector<OID>& taken) {
  q.resize(lowWater);
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) q.push_back(*it);
}

}  // namespace

void DeletionQueue::Walk(OID oid, DeletionBatch& batch,
                         PagedStack<ptr<IPersistable>, 1024>& stack, IPrefVisitor& visitor) {
  const ptr<IPersistable> root = owner_.rot.FindOrLoadLiveObject(oid);
  ++walkBinds_;
  if (!root) return;  // deleted already, or never written
  if (!IsReachedByDeletionWalk(root)) {
    MarkReachedByDeletionWalk(root);
    batch.reached.push_back(root);
  }
  batch.oids.push_back(oid);
  batch.deleted.push_back(root);
  stack.push(root);
  while (!stack.empty()) {
    const ptr<IPersistable> p = stack.pop();
    p.table()->VisitPrefs(p.object(), visitor);
  }
}

void DeletionQueue::DeleteSomeObjects(ILssTransaction& txn, DeletionBatch& batch) {
  if (!HaveObjectsToDelete()) {
    live_.Stop();
    return;
  }
  // A cycle begins when roots wait for one and the current one (if any) has none to decide.
  if (checkSubTrees_.empty() && !laterSubTrees_.empty()) StartCycle();
  batch.taken = true;
  batch.subTreeLowWater = subTreesToDelete_.size();
  batch.checkLowWater = checkSubTrees_.size();
  batch.laterLowWater = laterSubTrees_.size();
  while (!objectsToDelete_.empty() && batch.size() < kMaxBatch) {
    const OID oid = objectsToDelete_.front();
    objectsToDelete_.pop_front();
    dirty_ = true;
    batch.singlesTaken.push_back(oid);
    batch.oids.push_back(oid);
    // A resident copy must not be written back (or bound) once its element is gone. A bind in
    // flight may have read the element already: its entry and node go, so that copy is never
    // installed, and its dependents bind again (after this commit, finding nothing).
    const ptr<IPersistable> p = owner_.rot.FindLiveResidentObject(oid);
    if (p) {
      batch.deleted.push_back(p);
    } else {
      owner_.rot.RemovePendingEntry(oid);
    }
  }

  PagedStack<ptr<IPersistable>, 1024> stack;
  {
    // (D1): roots that had one reference, which was dropped.
    ObjectDeleterPrefVisitor visitor(*this, batch, stack, nullptr, kMaxBatch);
    while (batch.size() < kMinBatch && !subTreesToDelete_.empty()) {
      const OID oid = TakeBack(subTreesToDelete_, batch.subTreeLowWater, batch.subTreesTaken);
      dirty_ = true;
      if (MayBeShared(oid)) {
        laterSubTrees_.push_back(oid);
        continue;
      }
      ++rootsUnshared_;
      Walk(oid, batch, stack, visitor);
    }
  }
  // (D2): the rest, once a cycle that began after they were queued is complete.
  if (!checkSubTrees_.empty() && live_.Step(owner_.rot, owner_.visitRoots, markBudget_)) {
    ObjectDeleterPrefVisitor visitor(*this, batch, stack, &live_, kMaxBatch);
    while (batch.size() < kMinBatch && !checkSubTrees_.empty()) {
      const OID oid = TakeBack(checkSubTrees_, batch.checkLowWater, batch.checkTaken);
      dirty_ = true;
      // Marked: it was moved, not dropped, and stays. A later drop queues it again; it may then
      // be reached by a walk once more.
      if (live_.Contains(oid)) {
        ClearReachedFlag(owner_.rot, oid);
        continue;
      }
      Walk(oid, batch, stack, visitor);
    }
  }

  for (const ptr<IPersistable>& p : batch.deleted) owner_.rot.SetPermanentlyDeleted(p, true);
  for (OID oid : batch.oids) {
    txn.DeleteSerialElement(oid.AsSeid());
    if (shared_.erase(oid.GetValue()) != 0) batch.unshared.push_back(oid.GetValue());
  }
  // Nothing left to decide: the marks are dropped until the next root needs them.
  if (checkSubTrees_.empty() && laterSubTrees_.empty()) live_.Stop();
}

void DeletionQueue::RestoreBatch(const DeletionBatch& batch) {
  if (!batch.taken) return;  // failed before it took anything
  for (const ptr<IPersistable>& p : batch.reached) ClearReachedByDeletionWalk(p);
  for (const ptr<IPersistable>& p : batch.deleted) owner_.rot.SetPermanentlyDeleted(p, false);
  laterSubTrees_.resize(batch.laterLowWater);
  PutBack(subTreesToDelete_, batch.subTreeLowWater, batch.subTreesTaken);
  PutBack(checkSubTrees_, batch.checkLowWater, batch.checkTaken);
  for (auto it = batch.singlesTaken.rbegin(); it != batch.singlesTaken.rend(); ++it) {
    objectsToDelete_.push_front(*it);
  }
  for (std::uint64_t v : batch.unshared) shared_.insert(v);
  dirty_ = true;
}

void DeletionQueue::WriteDQToLssIfDirty(OID oid, PSpace*, ILssTransaction& txn) {
  if (!dirty_) return;
  AutoCloser<ICloseableOutputStream> stream(txn.WriteSerialElement(oid.AsSeid()));
  {
    Archive ar(stream.get());
    Serialise(ar);
  }
  dirty_ = false;
  stream.Release()->Close();
}

void DeletionQueue::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kDeletionQueueSchema);
  if (laterSubTrees_.empty() && checkSubTrees_.empty()) {
    ar << subTreesToDelete_;
  } else {
    // Stored in front: after a reopen they are taken last, as here.
    OidDeque all(laterSubTrees_);
    for (OID oid : checkSubTrees_) all.push_back(oid);
    for (OID oid : subTreesToDelete_) all.push_back(oid);
    ar << all;
  }
  ar << objectsToDelete_;
  ar.WriteByte(tracking_ ? 1 : 0);
  std::vector<std::uint64_t> shared(shared_.begin(), shared_.end());
  std::sort(shared.begin(), shared.end());
  OidDeque sharedOids;
  for (std::uint64_t v : shared) sharedOids.push_back(OID::FromValue(v));
  ar << sharedOids;
}

void DeletionQueue::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kDeletionQueueSchema, schema);
  OidDeque subTrees;
  OidDeque objects;
  ar >> subTrees >> objects;
  bool tracking = false;
  std::unordered_set<std::uint64_t> shared;
  // Schema 1 was written before sharing was kept: untracked.
  if (schema >= 2) {
    const std::uint8_t flag = ar.ReadByte();
    if (flag > 1) throw NorvSystemException("sharing flag is not 0 or 1");
    tracking = flag == 1;
    OidDeque sharedOids;
    ar >> sharedOids;
    if (!tracking && !sharedOids.empty()) {
      throw NorvSystemException("an untracked queue lists shared objects");
    }
    std::uint64_t last = 0;
    for (OID oid : sharedOids) {
      if (oid.IsNull() || (!shared.empty() && oid.GetValue() <= last)) {
        throw NorvSystemException("shared objects are not ascending non-null OIDs");
      }
      last = oid.GetValue();
      shared.insert(last);
    }
  }
  subTreesToDelete_.swap(subTrees);
  objectsToDelete_.swap(objects);
  checkSubTrees_.clear();
  laterSubTrees_.clear();
  tracking_ = tracking;
  shared_.swap(shared);
  live_.Stop();
}

void DeletionQueue::ReadFromLss(ILogStructuredStore* lss, OID oid) {
  if (!store_detail::ReadRecord(*lss, oid, "Deletion queue",
                                [this](InputArchive& ar) { Deserialise(ar); })) {
    throw DerefDanglingOidException(oid);
  }
}

}  // namespace norv
