#pragma once
// Variable-length 32-bit values written straight into an Archive's buffer.

#include <cstdint>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv::store_detail {

// Reserves the five bytes a value may take (flushing the buffer first when fewer are free),
// then writes `value`.
inline void WriteVarUint32(Archive& ar, std::uint32_t value) {
  std::uint8_t* p = ar.Reserve(kMaxVariableLengthUint32Bytes);
  ar.Advance(static_cast<std::size_t>(SerialiseVariableLengthUint32(p, value) - p));
}

}  // namespace norv::store_detail
