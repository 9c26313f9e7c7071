#pragma once
#include <cstdint>

namespace norv {

// Where the newest version of an element lies: `offset` bytes into the run that starts at
// `segment`. Plain value type.
struct IndexEntry {
  std::uint32_t segment;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t crc;  // of the element's bytes, checked on every read
};

}  // namespace norv
