/*
 * Builds one PersistStore over an in-memory store, with a CSpace and a new PSpace made current on
 * the calling thread.
 */
#include "fuzz_store.h"

#include "zoPersistStore/store/thread_context.h"

namespace norv::fuzz {

FuzzStore& FuzzStore::Get() {
  static FuzzStore* instance = new FuzzStore();
  return *instance;
}

FuzzStore::FuzzStore() {
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  store_ = OpenPersistStoreOnLss(new MemoryLss(), true, settings);
  cspace_ = CreateCSpace(-2, GCThreadFn{});
  // The space is made current before OpenPSpace, which is given that same space.
  SetThreadCSpace(cspace_);
  pspace_ = store_->OpenPSpace("fuzz", OM_CREATE_NEW, cspace_);
  SetThreadPSpace(pspace_);
}

}  // namespace norv::fuzz
