// Object records: the class id, then what the object's class reads, built as an asynchronous
// load builds it. A record is accepted only when its class reads exactly its bytes; the object
// built then writes back exactly the record.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "fuzz_classes.h"
#include "fuzz_store.h"
#include "zoPersistStore/store/store_exceptions.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PersistStore& store = fuzz::RegisterFuzzClasses(fuzz::FuzzStore::Get().store());
  constexpr OID kOid{17, 1000};
  InputArchive begin(data, size);
  InputArchive end(data, size);
  end.SetPosition(data + size);
  ptr<IPersistable> out;
  try {
    store.DynCreateDeserialise(begin, end, out, kOid, false);
  } catch (const IException&) {
    NORV_FUZZ_CHECK(!out);
    return 0;
  }
  NORV_FUZZ_CHECK(begin.AtEnd());
  const std::string again = fuzz::Encode([&](Archive& ar) { store.DynCreateSerialise(ar, out); });
  NORV_FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0);
  if (out) {
    NORV_FUZZ_CHECK(out.table()->GetPersistObjState(out.object()).oid == kOid.GetValue());
    out.table()->Destroy(out.object());
  }
  return 0;
}
