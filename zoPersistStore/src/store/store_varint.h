#pragma once
// Variable-length 32-bit values written straight into an Archive's buffer, and the entry counts
// of stored sections read back.

#include <cstdint>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv::store_detail {

// Reserves the five bytes a value may take (flushing the buffer first when fewer are free),
// then writes `value`.
inline void WriteVarUint32(Archive& ar, std::uint32_t value) {
  std::uint8_t* p = ar.Reserve(kMaxVariableLengthUint32Bytes);
  ar.Advance(static_cast<std::size_t>(SerialiseVariableLengthUint32(p, value) - p));
}

// Reads the entry count of a section whose entries take at least one byte each. A count larger
// than the bytes left is damage: it throws InputArchiveOverrunException before anyone
// allocates for it.
inline std::uint32_t ReadEntryCount(InputArchive& ar) {
  const std::uint32_t n = ar.ReadVarUint32();
  ar.Require(n);
  return n;
}

}  // namespace norv::store_detail
