// The OID-space map record, then a stream of OIDs read through an OidHighReader over that map,
// as a stream from another store is read. The map must read back the same after the library
// writes it; every OID the reader delivers carries a high word whose OID space the map knows.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_store.h"
#include "identity/oid_high_reader.h"
#include "zoPersistStore/identity/oid_space_map.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzStore::Get();  // a current PSpace draws OidHighs for new OID spaces
  InputArchive ar(data, size);
  OidSpaceMap map;
  try {
    map.Deserialise(ar);
  } catch (const IException&) {
    return 0;
  }
  NORV_FUZZ_CHECK(map.size() <= static_cast<std::int64_t>(size / 20));
  const std::string written = fuzz::Encode([&](Archive& out) { map.Serialise(out); });
  {
    InputArchive in(written.data(), written.size());
    OidSpaceMap back;
    back.Deserialise(in);
    NORV_FUZZ_CHECK(in.AtEnd());
    NORV_FUZZ_CHECK(fuzz::Encode([&](Archive& out) { back.Serialise(out); }) == written);
  }

  OidHighReader reader(&map);
  while (!ar.AtEnd()) {
    OID oid;
    try {
      reader.DeserialiseOid(ar, oid);
    } catch (const IException&) {
      break;
    }
    if (oid.IsNull()) continue;
    Guid g;
    NORV_FUZZ_CHECK(map.GetOidSpaceGuid(oid.GetHigh(), g));
    NORV_FUZZ_CHECK(!g.IsNull());
  }
  return 0;
}
