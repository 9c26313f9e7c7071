// Variable-length 32-bit values, as every stored record of the library holds them. The input is
// read as a sequence of values until the first refused one. Each accepted value must be the
// value's one canonical encoding, and every decoder form must agree on it.

#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/variable_length.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* const end = data + size;
  InputArchive ar(data, size);
  for (const std::uint8_t* p = data; p < end;) {
    std::uint32_t value = 0;
    bool flag = false;
    const std::uint8_t* next = nullptr;
    try {
      next = DeserialiseVariableLengthUint32(p, end, value, flag);
    } catch (const BadVariableLengthException&) {
      // The plain bounded form and the archive refuse it too.
      bool refused = false;
      try {
        DeserialiseVariableLengthUint32(p, end, value);
      } catch (const BadVariableLengthException&) {
        refused = true;
      }
      NORV_FUZZ_CHECK(refused);
      refused = false;
      try {
        ar.ReadVarUint32();
      } catch (const BadVariableLengthException&) {
        refused = true;
      }
      NORV_FUZZ_CHECK(refused);
      NORV_FUZZ_CHECK(ar.Position() == p);
      break;
    }
    NORV_FUZZ_CHECK(next > p && next <= end);
    if (flag) {
      NORV_FUZZ_CHECK(*p == kVariableLengthMarker && next == p + 1 && value == 0);
      bool archiveFlag = false;
      NORV_FUZZ_CHECK(ar.ReadVarUint32(archiveFlag) == 0 && archiveFlag);
    } else {
      std::uint8_t buf[kMaxVariableLengthUint32Bytes];
      const std::size_t n =
          static_cast<std::size_t>(SerialiseVariableLengthUint32(buf, value) - buf);
      NORV_FUZZ_CHECK(n == static_cast<std::size_t>(next - p));
      NORV_FUZZ_CHECK(std::memcmp(buf, p, n) == 0);
      NORV_FUZZ_CHECK(VariableLengthUint32Size(value) == n);
      // The unbounded form over a complete encoding.
      std::uint32_t trusted = 0;
      NORV_FUZZ_CHECK(DeserialiseVariableLengthUint32(buf, trusted) == buf + n && trusted == value);
      NORV_FUZZ_CHECK(ar.ReadVarUint32() == value);
    }
    NORV_FUZZ_CHECK(ar.Position() == next);
    p = next;
  }
  return 0;
}
