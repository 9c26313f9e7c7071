#include "zoPersistStore/deletion/deletion_queue.h"

#include "store/record_reader.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

constexpr int kDeletionQueueSchema = 1;

void AppendAll(OidDeque& to, OidDeque& from) {
  for (OID oid : from) to.push_back(oid);
  from.clear();
}

}  // namespace

void DeletionQueue::AsyncPermanentlyDeleteObject(PSpace* ps, ptr<IPersistable> p) {
  const OID oid = GetOid(p);
  if (oid.IsNull()) return;
  objectRequests_.push_back(oid);
  ps->GetDos().MarkAsDirty();
}

void DeletionQueue::AsyncPermanentlyDeleteSubTree(PSpace* ps, ptr<IPersistable> p) {
  const OID oid = GetOid(p);
  if (oid.IsNull()) return;
  subTreeRequests_.push_back(oid);
  ps->GetDos().MarkAsDirty();
}

void DeletionQueue::AccumulateDelta(PSpace* ps) {
  if (!HaveRequests()) return;
  if (!HaveObjectsToDelete()) ps->GetPersistStore()->GetDosWriter().GetNedqList().PushBack(ps);
  dirty_ = true;
  AppendAll(subTreesToDelete_, subTreeRequests_);
  AppendAll(objectsToDelete_, objectRequests_);
}

void DeletionQueue::Transfer(DeletionQueue& other) {
  if (other.HaveObjectsToDelete()) {
    AppendAll(subTreeRequests_, other.subTreesToDelete_);
    AppendAll(objectRequests_, other.objectsToDelete_);
    other.dirty_ = true;
  }
  AppendAll(subTreeRequests_, other.subTreeRequests_);
  AppendAll(objectRequests_, other.objectRequests_);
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
  ar << subTreesToDelete_ << objectsToDelete_;
}

void DeletionQueue::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kDeletionQueueSchema, schema);
  OidDeque subTrees;
  OidDeque objects;
  ar >> subTrees >> objects;
  subTreesToDelete_.swap(subTrees);
  objectsToDelete_.swap(objects);
}

void DeletionQueue::ReadFromLss(ILogStructuredStore* lss, OID oid) {
  if (!store_detail::ReadRecord(*lss, oid, "Deletion queue",
                                [this](InputArchive& ar) { Deserialise(ar); })) {
    throw DerefDanglingOidException(oid);
  }
}

}  // namespace norv
