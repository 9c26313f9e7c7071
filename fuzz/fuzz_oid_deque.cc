// The stored form of a deque of OIDs. The input is read as a sequence of deques until the first
// refused one. An accepted deque is the exact stored form of what it yields; a refused one
// leaves the target deque as it was.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "containers/xdeque_io.h"
#include "fuzz_check.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputArchive ar(data, size);
  OidDeque d;
  d.push_back(OID(1, 2));  // what a refused read must leave
  while (!ar.AtEnd()) {
    const std::uint8_t* const at = ar.Position();
    const OidDeque previous = d;
    try {
      ar >> d;
    } catch (const NorvSystemException&) {
      NORV_FUZZ_CHECK(d.size() == previous.size());
      NORV_FUZZ_CHECK(std::equal(d.begin(), d.end(), previous.begin()));
      break;
    }
    const std::size_t n = static_cast<std::size_t>(ar.Position() - at);
    NORV_FUZZ_CHECK(static_cast<std::size_t>(d.size()) <= n);
    const std::string again = fuzz::Encode([&](Archive& out) { out << d; });
    NORV_FUZZ_CHECK(again.size() == n && std::memcmp(again.data(), at, n) == 0);
  }
  return 0;
}
