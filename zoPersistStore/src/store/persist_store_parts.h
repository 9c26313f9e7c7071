#pragma once
// The parts a PersistStore owns, behind its public header: the root store record, the PSpace
// directory, the writer of dirty objects and the two threads of asynchronous binds. Created
// with the store and destroyed with it, in the reverse order of their declaration.

#include "pspace/pspace_map.h"
#include "residency/async_job_queue.h"
#include "store/root_persist_store_object.h"
#include "writer/dos_writer.h"
#include "zoPersistStore/store/persist_store.h"

namespace norv {

struct PersistStore::Parts {
  explicit Parts(PersistStore& store) : pspaceMap(store), dosWriter(root, pspaceMap, store.lss_) {}

  RootPersistStoreObject root;
  PSpaceMap pspaceMap;
  DosWriter dosWriter;
  AsyncLoadThread asyncLoadThread;
  AsyncUpdateRotThread asyncUpdateRotThread;
};

}  // namespace norv
