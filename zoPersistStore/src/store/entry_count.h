#pragma once
// The entry counts of stored sections, read back safely.

#include <cstdint>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv::store_detail {

// Reads the entry count of a section whose entries take at least one byte each. A count larger
// than the bytes left is damage: it throws InputArchiveOverrunException before anyone
// allocates for it.
inline std::uint32_t ReadEntryCount(InputArchive& ar) {
  const std::uint32_t n = ar.ReadVarUint32();
  ar.Require(n);
  return n;
}

}  // namespace norv::store_detail
