/*
 * Computes CRC-32C with an eight-table slicing loop or, on x86-64 CPUs that report SSE4.2, with
 * the crc32 instruction; the choice is made once, on the first call of Crc32c. Both invert the
 * incoming `crc` and the result, so passing an earlier result continues a checksum over another
 * buffer.
 */
#include "crc32c.h"

namespace norv {
namespace {
struct Table {
  std::uint32_t t[8][256];
  Table() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Bit-reflected, one bit per step: t[0][i] is the CRC of the single byte i.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // t[j][i] is the CRC of byte i followed by j zero bytes, so eight bytes fold in with eight
    // lookups.
    for (int j = 1; j < 8; ++j)
      for (int i = 0; i < 256; ++i) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF];
  }
};
const Table kTable;

std::uint32_t Crc32cPortable(const void* data, std::size_t size, std::uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
  while (size >= 8) {
    // The first four bytes are combined with the running value little-endian; the last four,
    // beyond the 32-bit value, enter the tables directly.
    std::uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    c = kTable.t[7][lo & 0xFF] ^ kTable.t[6][(lo >> 8) & 0xFF] ^ kTable.t[5][(lo >> 16) & 0xFF] ^
        kTable.t[4][lo >> 24] ^ kTable.t[3][p[4]] ^ kTable.t[2][p[5]] ^ kTable.t[1][p[6]] ^
        kTable.t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) c = (c >> 8) ^ kTable.t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

#if defined(__x86_64__)
// The same polynomial with the SSE4.2 crc32 instruction; used only where the CPU has it.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cSse42(const void* data, std::size_t size,
                                                            std::uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint64_t c = ~crc;
  while (size >= 8) {
    std::uint64_t w;
    // The copy reads eight bytes at any alignment.
    __builtin_memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
    p += 8;
    size -= 8;
  }
  // The 64-bit instruction keeps the CRC in its low 32 bits, so the narrower steps continue from
  // those.
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  if (size >= 4) {
    std::uint32_t w;
    __builtin_memcpy(&w, p, 4);
    c32 = __builtin_ia32_crc32si(c32, w);
    p += 4;
    size -= 4;
  }
  if (size >= 2) {
    std::uint16_t w;
    __builtin_memcpy(&w, p, 2);
    c32 = __builtin_ia32_crc32hi(c32, w);
    p += 2;
    size -= 2;
  }
  if (size != 0) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}

#endif

using CrcFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

CrcFn PickCrc() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) return Crc32cSse42;
#endif
  return Crc32cPortable;
}

}  // namespace

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) {
  static const CrcFn fn = PickCrc();  // safe from any static initialiser
  return fn(data, size, crc);
}

std::uint32_t Crc32cPortableForTest(const void* data, std::size_t size, std::uint32_t crc) {
  return Crc32cPortable(data, size, crc);
}
}  // namespace norv
