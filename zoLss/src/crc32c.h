#pragma once
#include <cstddef>
#include <cstdint>

#include "zoUtils/export.h"

namespace norv {
// CRC-32C (Castagnoli), as used by every checksum of the store file (doc/format.md).
NORV_API std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);
// Extends the checksums `a` and `b` over the same bytes in one pass (the two chains run side by
// side on the CPU, at about the cost of one): a = Crc32c(data, size, a), likewise b.
NORV_API void Crc32cPair(const void* data, std::size_t size, std::uint32_t& a, std::uint32_t& b);
// The table-driven implementation, whatever the CPU: lets tests compare both.
NORV_API std::uint32_t Crc32cPortableForTest(const void* data, std::size_t size,
                                             std::uint32_t crc = 0);
}  // namespace norv
