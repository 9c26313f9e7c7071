/*
 * Serialises a Superblock as the magic, its fields and a CRC-32C over all bytes before
 * kSuperblockCrcOffset. Decoding succeeds only when the magic and checksum match. Reading keeps
 * the valid slot with the highest seq whose parity matches its position. Writing pads to
 * kBlockSize and picks the slot by seq's parity.
 */
#include "superblock.h"

#include <cstring>

#include "crc32c.h"
#include "log_format.h"

namespace norv {

using namespace lss_format;

std::string Superblock::Encode() const {
  std::string b(kSuperblockMagic, 8);
  Put64(b, seq);
  Put64(b, cpOffset);
  Put64(b, cpLength);
  Put32(b, cpCrc);
  Put32(b, segmentSize);
  Put32(b, 0);
  Put32(b, Crc32c(b.data(), kSuperblockCrcOffset));
  return b;
}

bool Superblock::Decode(const unsigned char* p) {
  if (std::memcmp(p, kSuperblockMagic, 8) != 0) return false;
  if (Crc32c(p, kSuperblockCrcOffset) != Get32(p + kSuperblockCrcOffset)) return false;
  seq = Get64(p + 8);
  cpOffset = Get64(p + 16);
  cpLength = Get64(p + 24);
  cpCrc = Get32(p + 32);
  segmentSize = Get32(p + 36);
  // A seq of 0 counts as no superblock, even when the magic and checksum match.
  return seq != 0;
}

bool ReadNewestSuperblock(IFile* file, Superblock& out) {
  bool found = false;
  for (std::uint64_t off : kSuperblockOffset) {
    unsigned char b[kSuperblockSize];
    Superblock sb;
    // A slot whose seq has the wrong parity is ignored; for example, seq 3 found in the first
    // slot.
    if (file->ReadAt(off, b, sizeof b) == sizeof b && sb.Decode(b) &&
        static_cast<std::uint64_t>(sb.Slot()) == (off == kSuperblockOffset[0] ? 0u : 1u) &&
        (!found || sb.seq > out.seq)) {
      out = sb;
      found = true;
    }
  }
  return found;
}

void WriteSuperblock(IFile* file, const Superblock& sb) {
  std::string b = sb.Encode();
  b.resize(kBlockSize, '\0');
  file->WriteAt(kSuperblockOffset[sb.Slot()], b.data(), b.size());
}

}  // namespace norv
