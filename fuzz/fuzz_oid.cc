// The compressed OID encoding. The input is read as a sequence of OIDs until the first refused
// one; every accepted OID must re-encode to exactly the bytes it was read from.

#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "identity/oid_serialisation.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputArchive ar(data, size);
  while (!ar.AtEnd()) {
    const std::uint8_t* const at = ar.Position();
    OID oid;
    try {
      DeserialiseOid(ar, oid);
    } catch (const NorvSystemException&) {
      break;
    }
    const std::size_t n = static_cast<std::size_t>(ar.Position() - at);
    NORV_FUZZ_CHECK(n >= 1 && n <= 2 * kMaxVariableLengthUint32Bytes);
    const std::string again = fuzz::Encode([&](Archive& out) { SerialiseOid(out, oid); });
    NORV_FUZZ_CHECK(again.size() == n && std::memcmp(again.data(), at, n) == 0);
    // A null high word is the null OID, whatever would follow.
    NORV_FUZZ_CHECK(oid.GetHigh() != 0 || oid.IsNull());
  }
  return 0;
}
