#include "deletion/deletion_queue.h"

#include "deletion/object_deleter_pref_visitor.h"
#include "store/record_reader.h"
#include "writer/object_flags.h"
#include "writer/pspace_dos.h"
#include "zoPersistStore/containers/paged_stack.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"
#include "zoPersistStore/writer/dos_writer.h"

namespace norv {

namespace {

constexpr int kDeletionQueueSchema = 1;

void AppendAll(OidDeque& to, OidDeque& from) {
  for (OID oid : from) to.push_back(oid);
  from.clear();
}

void ClearReachedFlag(PSpace* ps, OID oid) {
  if (const ptr<IPersistable> p = ps->BindObjectIfMemoryResident(oid)) ClearReachedByDeletionWalk(p);
}

}  // namespace

void DeletionQueue::AsyncPermanentlyDeleteObject(PSpace* ps, ptr<IPersistable> p) {
  const OID oid = GetOid(p);
  if (oid.IsNull()) return;
  objectRequests_.push_back(oid);
  ps->GetDos().MarkAsDirty();
}

void DeletionQueue::AsyncPermanentlyDeleteSubTree(PSpace* ps, ptr<IPersistable> p) {
  AsyncPermanentlyDeleteSubTree(ps, GetOid(p));
}

void DeletionQueue::AsyncPermanentlyDeleteSubTree(PSpace* ps, OID oid) {
  if (oid.IsNull()) return;
  subTreeRequests_.push_back(oid);
  ps->GetDos().MarkAsDirty();
}

void DeletionQueue::AccumulateDelta(PSpace* ps) {
  if (!HaveRequests()) return;
  if (!HaveObjectsToDelete()) ps->GetPersistStore()->GetDosWriter().AddToDeletionList(ps);
  dirty_ = true;
  if (!live_.IsActive()) {
    AppendAll(subTreesToDelete_, subTreeRequests_);
  } else {
    // The current cycle decides what was requested before it began; the next one the rest.
    std::int64_t i = 0;
    for (OID oid : subTreeRequests_) {
      (i++ < requestsBeforeCycle_ ? subTreesToDelete_ : laterSubTrees_).push_back(oid);
    }
    subTreeRequests_.clear();
  }
  requestsBeforeCycle_ = 0;
  AppendAll(objectsToDelete_, objectRequests_);
}

void DeletionQueue::StartCycle() {
  AppendAll(subTreesToDelete_, laterSubTrees_);
  requestsBeforeCycle_ = subTreeRequests_.size();
  live_.StartCycle();
}

void DeletionQueue::Transfer(DeletionQueue& other) {
  if (other.HaveObjectsToDelete()) {
    AppendAll(subTreeRequests_, other.laterSubTrees_);
    AppendAll(subTreeRequests_, other.subTreesToDelete_);
    AppendAll(objectRequests_, other.objectsToDelete_);
    other.dirty_ = true;
  }
  AppendAll(subTreeRequests_, other.subTreeRequests_);
  AppendAll(objectRequests_, other.objectRequests_);
  other.requestsBeforeCycle_ = 0;
  other.live_.Stop();
  // The objects moved in were never marked: a running cycle starts over.
  if (live_.IsActive()) StartCycle();
}

void DeletionQueue::DeleteSomeObjects(PSpace* ps, ILssTransaction& txn, DeletionBatch& batch) {
  if (!HaveObjectsToDelete()) {
    live_.Stop();
    return;
  }
  // A cycle begins when sub-tree roots wait and the current one (if any) has none to decide.
  const bool haveSubTrees = !subTreesToDelete_.empty() || !laterSubTrees_.empty();
  if (haveSubTrees && (!live_.IsActive() || subTreesToDelete_.empty())) StartCycle();
  batch.taken = true;
  batch.subTreeLowWater = subTreesToDelete_.size();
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
    const ptr<IPersistable> p = ps->BindObjectIfMemoryResident(oid);
    if (p) {
      batch.deleted.push_back(p);
    } else {
      ps->GetRot().RemovePendingEntry(oid);
    }
  }

  if (haveSubTrees && live_.Step(*ps, markBudget_) && batch.size() < kMinBatch) {
    PagedStack<ptr<IPersistable>, 1024> stack;
    ObjectDeleterPrefVisitor visitor(*this, batch, stack, live_, kMaxBatch);
    while (batch.size() < kMinBatch && !subTreesToDelete_.empty()) {
      const OID oid = subTreesToDelete_.back();
      if (subTreesToDelete_.size() == batch.subTreeLowWater) {
        batch.subTreesTaken.push_back(oid);
        --batch.subTreeLowWater;
      }
      subTreesToDelete_.pop_back();
      dirty_ = true;
      // Marked by a cycle that began after it was queued: it was moved, not dropped, and stays.
      // A later drop queues it again; it may then be reached by a walk once more.
      if (live_.Contains(oid)) {
        ClearReachedFlag(ps, oid);
        continue;
      }
      const ptr<IPersistable> root = ps->TryBindObject(oid);
      if (!root) continue;  // deleted already, or never written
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
  }

  for (const ptr<IPersistable>& p : batch.deleted) MarkPermanentlyDeleted(p);
  for (OID oid : batch.oids) txn.DeleteSerialElement(oid.AsSeid());
  // Nothing left to decide: the marks are dropped until the next sub-tree root arrives.
  if (subTreesToDelete_.empty() && laterSubTrees_.empty()) live_.Stop();
}

void DeletionQueue::RestoreBatch(const DeletionBatch& batch) {
  if (!batch.taken) return;  // failed before it took anything
  for (const ptr<IPersistable>& p : batch.reached) ClearReachedByDeletionWalk(p);
  for (const ptr<IPersistable>& p : batch.deleted) ClearPermanentlyDeleted(p);
  laterSubTrees_.resize(batch.laterLowWater);
  subTreesToDelete_.resize(batch.subTreeLowWater);
  for (auto it = batch.subTreesTaken.rbegin(); it != batch.subTreesTaken.rend(); ++it) {
    subTreesToDelete_.push_back(*it);
  }
  for (auto it = batch.singlesTaken.rbegin(); it != batch.singlesTaken.rend(); ++it) {
    objectsToDelete_.push_front(*it);
  }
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
  if (laterSubTrees_.empty()) {
    ar << subTreesToDelete_;
  } else {
    // Stored in front: after a reopen they are taken last, as here.
    OidDeque all(laterSubTrees_);
    for (OID oid : subTreesToDelete_) all.push_back(oid);
    ar << all;
  }
  ar << objectsToDelete_;
}

void DeletionQueue::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kDeletionQueueSchema, schema);
  OidDeque subTrees;
  OidDeque objects;
  ar >> subTrees >> objects;
  subTreesToDelete_.swap(subTrees);
  objectsToDelete_.swap(objects);
  laterSubTrees_.clear();
  live_.Stop();
}

void DeletionQueue::ReadFromLss(ILogStructuredStore* lss, OID oid) {
  if (!store_detail::ReadRecord(*lss, oid, "Deletion queue",
                                [this](InputArchive& ar) { Deserialise(ar); })) {
    throw DerefDanglingOidException(oid);
  }
}

}  // namespace norv
