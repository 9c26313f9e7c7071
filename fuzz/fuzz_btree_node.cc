// B+ tree records (tree, leaf and internal node), read as a load of the object reads them, with
// 64-bit integer and string element types known to the store. An accepted record must make an
// object whose record reads back to an object with the same record.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_classes.h"
#include "fuzz_store.h"

using namespace norv;

namespace {

// The object of `bytes` (null for a null record); throws what the record layer throws.
ptr<IPersistable> Load(PersistStore& store, const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  InputArchive begin(data, bytes.size());
  InputArchive end(data, bytes.size());
  end.SetPosition(data + bytes.size());
  ptr<IPersistable> out;
  store.DynCreateDeserialise(begin, end, out, OID(21, 1000), false);
  NORV_FUZZ_CHECK(begin.AtEnd());
  return out;
}

void Drop(ptr<IPersistable> p) {
  if (p) p.table()->Destroy(p.object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PersistStore& store = fuzz::RegisterBTreeTypes(fuzz::FuzzStore::Get().store());
  ptr<IPersistable> first;
  try {
    first = Load(store, std::string(reinterpret_cast<const char*>(data), size));
  } catch (const IException&) {
    return 0;
  }
  const std::string once = fuzz::Encode([&](Archive& ar) { store.DynCreateSerialise(ar, first); });
  Drop(first);
  ptr<IPersistable> second = Load(store, once);
  const std::string twice =
      fuzz::Encode([&](Archive& ar) { store.DynCreateSerialise(ar, second); });
  Drop(second);
  NORV_FUZZ_CHECK(twice == once);
  return 0;
}
