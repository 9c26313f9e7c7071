#pragma once
// What the zoPersistStore benchmark programs share: a scratch directory, the scope that works
// on a PSpace as application code does, and a small persistable class linked in chains.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv::bench {

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zops_bench_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Holds the PSpace's lock with the PSpace current.
class InPSpace {
 public:
  explicit InPSpace(PSpace* ps) : context_(ps), lock_(ps->GetCSpace(), CSLM_WRITE) {}

 private:
  DeclareThreadPSpace context_;
  CSpaceLock lock_;
};

// A 64-bit value and a reference to the next object of a chain.
class ChainNode : public PersistableObject<ChainNode> {
  NORV_REFLECTED_CLASS(ChainNode, "bench::ChainNode")

 public:
  void Serialise(Archive& ar) const {
    ar.WriteFixed64(static_cast<std::uint64_t>(value));
    ar << next;
  }
  void Deserialise(InputArchive& ar) {
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    ar >> next;
  }
  void VisitPrefs(IPrefVisitor& v) const { v << next; }
  void VisitObjects(IObjectVisitor& v) const { v << next; }

  std::int64_t value = 0;
  cref<ChainNode> next;
};

}  // namespace norv::bench
