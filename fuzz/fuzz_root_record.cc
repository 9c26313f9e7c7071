// The root store record (class-id map, OID high word, type-ops map), read from the store as a
// store open reads it, plainly and through a class-name translation. An accepted record must
// be written back by the library in a form that reads back to the same record.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "memory_lss.h"
#include "store/root_persist_store_object.h"

using namespace norv;

namespace {

// The record written by `root`.
std::string Written(const RootPersistStoreObject& root, MemoryLss& lss) {
  ILssTransaction* txn = lss.OpenTransaction();
  root.WriteIfDirty(*txn);
  txn->Close();
  std::string bytes;
  NORV_FUZZ_CHECK(lss.Get(RootPersistStoreObject::kSeid, bytes));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryLss* lss = new MemoryLss();
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    static const ClassNameTranslation kRenames[] = {{"a", "b"}, {"b", "a"}, {"x", "norv::X"}};
    static const ClassNameTranslationTable kTable{kRenames, 3};
    lss->Put(RootPersistStoreObject::kSeid, input);
    RootPersistStoreObject renamed;
    try {
      renamed.Read(*lss, &kTable);
    } catch (const IException&) {
    }
  }
  lss->Put(RootPersistStoreObject::kSeid, input);
  RootPersistStoreObject root;
  try {
    root.Read(*lss, nullptr);
  } catch (const IException&) {
    return 0;
  }
  NORV_FUZZ_CHECK(!root.IsDirty());
  root.MarkDirty();
  const std::string once = Written(root, *lss);
  RootPersistStoreObject back;
  back.Read(*lss, nullptr);
  NORV_FUZZ_CHECK(back.GetOidHighForOidAllocations() == root.GetOidHighForOidAllocations());
  back.MarkDirty();
  NORV_FUZZ_CHECK(Written(back, *lss) == once);
  return 0;
}
