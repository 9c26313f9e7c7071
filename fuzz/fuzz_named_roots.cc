// The named-roots record of a PSpace, read as a PSpace open reads it. The record the library
// writes from an accepted one reads back to the same roots and deletion-queue OID.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "memory_lss.h"
#include "zoPersistStore/pspace/pspace_roots.h"

using namespace norv;

namespace {

constexpr OID kRootsOid{5, 3};

std::vector<std::pair<xstring, OID>> Roots(const PSpaceRoots& roots) {
  std::vector<std::pair<xstring, OID>> out;
  roots.ForEachRoot([&](const xstring& name, const pref<IPersistable>& ref) {
    out.emplace_back(name, ref.GetOid());
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryLss* lss = new MemoryLss();
  lss->Put(kRootsOid.AsSeid(), std::string(reinterpret_cast<const char*>(data), size));
  PSpaceRoots roots(kRootsOid, false);
  try {
    roots.ReadFromLss(lss);
  } catch (const IException&) {
    return 0;
  }
  const auto entries = Roots(roots);
  NORV_FUZZ_CHECK(entries.size() == roots.GetNumRoots() && entries.size() <= size);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    NORV_FUZZ_CHECK(entries[i - 1].first < entries[i].first);
  }
  roots.MarkDirty();
  ILssTransaction* txn = lss->OpenTransaction();
  roots.WriteToLssIfDirty(*txn);
  txn->Close();
  NORV_FUZZ_CHECK(!roots.IsDirty());
  PSpaceRoots back(kRootsOid, false);
  back.ReadFromLss(lss);
  NORV_FUZZ_CHECK(Roots(back) == entries);
  NORV_FUZZ_CHECK(back.GetDeletionQueueOid() == roots.GetDeletionQueueOid());
  return 0;
}
