#pragma once
// One of the two superblock slots: which checkpoint is the newest, and its checksum. The slot
// written last (higher sequence number) wins when both are valid; a torn or damaged slot is
// ignored in favour of the other one.
#include <cstdint>
#include <string>

#include "file.h"

namespace norv {

// Plain value type.
struct Superblock {
  std::uint64_t seq = 0;       // 1 for the first checkpoint, previous + 1 after
  std::uint64_t cpOffset = 0;  // file offset of the checkpoint blob
  std::uint64_t cpLength = 0;  // its length in bytes
  std::uint32_t cpCrc = 0;     // CRC-32C of the blob
  std::uint32_t segmentSize = 0;

  // The slot bytes (lss_format::kSuperblockSize), checksummed.
  std::string Encode() const;
  // Parses a slot; false when its magic or checksum does not match.
  bool Decode(const unsigned char* p);
  // The slot this superblock goes to: the two slots alternate.
  int Slot() const { return static_cast<int>(seq % 2); }
};

// The valid slot with the higher sequence number; false when neither slot is valid.
bool ReadNewestSuperblock(IFile* file, Superblock& out);
// Writes `sb` into its slot (the one not holding the newest durable superblock). The caller
// syncs afterwards.
void WriteSuperblock(IFile* file, const Superblock& sb);

}  // namespace norv
