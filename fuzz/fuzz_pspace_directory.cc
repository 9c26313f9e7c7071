// The PSpace directory record, read as a store open reads it. The entries of an accepted record
// are unique names in order; the record the library writes from them reads back to the same
// entries.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_store.h"
#include "pspace/pspace_map.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PersistStore& store = fuzz::FuzzStore::Get().store();
  static MemoryLss* lss = new MemoryLss();
  lss->Put(PSpaceMap::kSeid, std::string(reinterpret_cast<const char*>(data), size));
  PSpaceMap map(store.GetPSpaceMap().GetHost());
  try {
    map.Read(*lss);
  } catch (const IException&) {
    return 0;
  }
  const auto entries = map.GetCommittedEntries();
  NORV_FUZZ_CHECK(entries.size() == map.GetNumPSpaces() && entries.size() <= size);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    NORV_FUZZ_CHECK(entries[i - 1].first < entries[i].first);
  }
  NORV_FUZZ_CHECK(!map.IsDirty());
  const std::string written = fuzz::Encode([&](Archive& ar) { map.Serialise(ar); });
  lss->Put(PSpaceMap::kSeid, written);
  PSpaceMap back(store.GetPSpaceMap().GetHost());
  back.Read(*lss);
  NORV_FUZZ_CHECK(back.GetCommittedEntries() == entries);
  return 0;
}
