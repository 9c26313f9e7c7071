#include "zoPersistStore/residency/rot.h"

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

ROT::ROT(PSpace& pspace) : pspace_(pspace) {}

bool ROT::AddResidentObject(OID oid, ptr<IPersistable> p) {
  auto [it, inserted] = map_.try_emplace(oid, p);
  return inserted;
}

void ROT::RemoveResidentObject(OID oid) { map_.erase(oid); }

void ROT::RemoveResidentObject(OID oid, ptr<IPersistable> p) {
  auto it = map_.find(oid);
  if (it != map_.end() && it->second.object() == p.object()) map_.erase(it);
}

ptr<IPersistable> ROT::FindResidentObject(OID oid) const {
  auto it = map_.find(oid);
  return it != map_.end() ? it->second : nullptr;
}

ptr<IPersistable> ROT::FindOrLoadResidentObject(OID oid) {
  auto it = map_.find(oid);
  if (it != map_.end()) return it->second;
  ptr<IPersistable> p = SyncLoadObject(oid, pspace_.GetCSpace());
  if (p) map_.emplace(oid, p);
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
    if (map_.count(oid) != 0) return;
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
      if (map_.count(oid) == 0) {
        TransferCSpace(temp, ps);
        map_.emplace(oid, p);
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
  for (const auto& [oid, p] : source.map_) map_[oid] = p;
  source.map_.clear();
}

}  // namespace norv
