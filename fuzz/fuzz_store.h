#pragma once
// The store that fuzz targets of the library's records run in.

#include "memory_lss.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"

namespace norv::fuzz {

// A PersistStore over a MemoryLss with one open PSpace, current on the thread that first
// called Get together with its space (the fuzzer's thread). Built once, never closed: the
// process ends with the fuzzer. Thread-safety: the thread that built it only.
class FuzzStore {
 public:
  static FuzzStore& Get();

  PersistStore& store() { return *store_; }
  PSpace& pspace() { return *pspace_; }
  CSpace* cspace() { return cspace_; }

 private:
  FuzzStore();

  PersistStore* store_;
  CSpace* cspace_;
  PSpace* pspace_;
};

}  // namespace norv::fuzz
