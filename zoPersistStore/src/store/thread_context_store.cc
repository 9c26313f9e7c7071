// The parts of the thread context that read a PSpace or a store: declaring a PSpace current
// (its space becomes the thread's space) and finding an object's store. They live with the store
// façade so that the thread context itself (thread_context.cc) knows PSpace and PersistStore by
// name only.
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

DeclareThreadPSpace::DeclareThreadPSpace(PSpace* p)
    : savedPSpace_(GetThreadPSpace()), savedCSpace_(GetThreadCSpace()) {
  if (p != nullptr) Set(p);
}

DeclareThreadPSpace::~DeclareThreadPSpace() {
  SetThreadCSpace(savedCSpace_);
  SetThreadPSpace(savedPSpace_);
}

void DeclareThreadPSpace::Set(PSpace* p) { SetTlsForPSpace(p); }

void SetTlsForPSpace(PSpace* pspace) {
  SetThreadPSpace(pspace);
  SetThreadCSpace(pspace != nullptr ? pspace->GetCSpace() : nullptr);
}

PersistStore* GetThreadPersistStore() {
  PSpace* ps = GetThreadPSpace();
  return ps != nullptr ? ps->GetPersistStore() : nullptr;
}

ILogStructuredStore* GetThreadLss() {
  PersistStore* store = GetThreadPersistStore();
  return store != nullptr ? store->GetLss() : nullptr;
}

PersistStore* GetAssociatedPersistStore(ptr<const IObject> po) {
  PSpace* ps = GetAssociatedPSpace(po);
  return ps != nullptr ? ps->GetPersistStore() : nullptr;
}

ILogStructuredStore* GetAssociatedLss(ptr<const IObject> po) {
  PersistStore* store = GetAssociatedPersistStore(po);
  return store != nullptr ? store->GetLss() : nullptr;
}

bool ObjectsBelongToDifferentPersistStores(ptr<const IObject> po1, ptr<const IObject> po2) {
  PersistStore* a = GetAssociatedPersistStore(po1);
  PersistStore* b = GetAssociatedPersistStore(po2);
  return a != nullptr && b != nullptr && a != b;
}

}  // namespace norv
