#include "zoPersistStore/residency/rot.h"

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zoPersistStore/writer/object_flags.h"

namespace norv {

ROT::ROT(PSpace& pspace) : pspace_(pspace) {}

bool ROT::AddResidentObject(OID oid, ptr<IPersistable> p) {
  bool inserted = false;
  ResidentObjectMap::Slot& s = map_.FindOrInsert(oid, inserted);
  if (!inserted && s.IsResident()) return false;
  ResidentObjectMap::SetResident(s, p);
  return true;
}

void ROT::RemoveResidentObject(OID oid) { map_.Erase(oid); }

void ROT::RemoveResidentObject(OID oid, ptr<IPersistable> p) {
  const ResidentObjectMap::Slot* s = map_.Find(oid);
  if (s != nullptr && s->IsResident() && s->object == p.object()) map_.Erase(oid);
}

bool ROT::IsPermanentlyDeletedObject(ptr<IPersistable> p) { return IsPermanentlyDeleted(p); }

ptr<IPersistable> ROT::LoadMissing(OID oid) {
  ptr<IPersistable> p = SyncLoadObject(oid, pspace_.GetCSpace());
  if (p) {
    bool inserted = false;
    ResidentObjectMap::SetResident(map_.FindOrInsert(oid, inserted), p);
  }
  return p;
}

ptr<IPersistable> ROT::SyncLoadObject(OID oid, CSpace* into) {
  DeclareThreadPtr<CSpace> savedSpace;
  SetThreadCSpace(into);
  return pspace_.TryLoadPOGivenOid(oid);
}

void ROT::MakeMemoryResident(OID oid) {
  CSpace* ps = pspace_.GetCSpace();
  {
    CSpaceLock lock(ps, CSLM_WRITE);
    if (map_.Find(oid) != nullptr) return;
  }
  // The object is read and built in a private space, so that other threads keep the PSpace's
  // lock while the store is read; only the installation below takes it.
  CSpace* temp = CreateCSpace(-2, GCThreadFn{});
  try {
    ptr<IPersistable> p;
    {
      CSpaceLock tempLock(temp, CSLM_WRITE);
      p = SyncLoadObject(oid, temp);
    }
    if (p) {
      CSpaceLock lock(ps, CSLM_WRITE);
      if (map_.Find(oid) == nullptr) {
        TransferCSpace(temp, ps);
        bool inserted = false;
        ResidentObjectMap::SetResident(map_.FindOrInsert(oid, inserted), p);
      }
    }
  } catch (...) {
    Destroy(temp);
    throw;
  }
  // Frees the copy that lost a race with another bind (no PSpace owns the private space, so its
  // collection touches no table).
  Destroy(temp);
}

void ROT::Close() { nodeUsers_.Wait(); }

void ROT::TransferResidentObjects(ROT& source) {
  map_.Reserve(map_.size() + source.map_.size());
  source.map_.ForEach([this](const ResidentObjectMap::Slot& from) {
    bool inserted = false;
    map_.FindOrInsert(OID::FromValue(from.oid), inserted) = from;
  });
  source.map_.Clear();
}

}  // namespace norv
