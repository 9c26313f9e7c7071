/*
 * Recomputes in place the checksums of a store file image so that mutated images pass them, and
 * collects the Seids the image names. Run fixes the file header CRC when the magic matches, then
 * repairs each segment position holding the segment magic, then each superblock slot. Superblocks
 * come last: the element checksums and the blob CRC they store cover segment and blob bytes
 * rewritten earlier. Seids come from write operations in record payloads and from the checkpoint
 * index, capped at maxSeids.
 */
#include "lss_image_repair.h"

#include <algorithm>
#include <cstring>

#include "crc32c.h"
#include "log_format.h"

namespace norv::fuzz {

using namespace lss_format;

namespace {

// A cursor over checkpoint bytes that reports running off the end instead of throwing.
struct BlobCursor {
  unsigned char* p;
  std::size_t n;
  std::size_t i = 0;
  bool ok = true;

  // ok is sticky, so a chain of reads can be checked once at the end; testing i <= n first keeps n
  // - i from wrapping.
  bool Need(std::size_t k) { return ok = ok && i <= n && n - i >= k; }
  std::uint64_t Fixed(std::size_t k) {
    if (!Need(k)) return 0;
    std::uint64_t v = k == 4 ? Get32(p + i) : Get64(p + i);
    i += k;
    return v;
  }
  // Little-endian base-128: 7 bits per byte, high bit set means more follow. Bytes 0x96 0x01 give
  // 0x16 | 1 << 7 = 150. Running short, or a tenth byte still continuing, sets ok false and yields
  // 0.
  std::uint64_t Var() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && Need(1); shift += 7) {
      const unsigned char b = p[i++];
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
};

class Repair {
 public:
  Repair(std::string& image, std::size_t maxSeids) : img_(image), max_(maxSeids) {}

  std::vector<std::uint64_t> Run() {
    // An image too short to reach the segment area yields no Seids and is left unchanged.
    if (img_.size() < kSegmentsOffset) return {};
    unsigned char* h = Bytes(0);
    if (std::memcmp(h, kFileMagic, 8) == 0) {
      Store32(h + kFileHeaderCrcOffset, Crc32c(h, kFileHeaderCrcOffset));
    }
    segSize_ = Get32(h + 16);
    // An out-of-range or unaligned size falls back to the minimum, so the segment walk always
    // advances.
    if (segSize_ < kMinSegmentSize || segSize_ > (1u << 20) || segSize_ % kRecordAlign != 0) {
      segSize_ = kMinSegmentSize;
    }
    for (std::uint64_t at = kSegmentsOffset; at + kSegmentHeaderSize <= img_.size();
         at += segSize_) {
      if (Get32(Bytes(at)) == kSegmentMagic) RepairRun(at);
    }
    for (std::uint64_t at : kSuperblockOffset) RepairSuperblock(at);
    return std::move(seids_);
  }

 private:
  unsigned char* Bytes(std::uint64_t at) { return reinterpret_cast<unsigned char*>(&img_[at]); }
  // Written as n <= size - at so that at + n cannot overflow.
  bool Holds(std::uint64_t at, std::uint64_t n) const {
    return at <= img_.size() && n <= img_.size() - at;
  }
  void Note(std::uint64_t seid) {
    if (seids_.size() < max_) seids_.push_back(seid);
  }

  void RepairRun(std::uint64_t start) {
    unsigned char* sh = Bytes(start);
    Store32(sh + kSegmentHeaderCrcOffset, Crc32c(sh, kSegmentHeaderCrcOffset));
    std::uint64_t span = Get32(sh + 4);
    // A span of 0 or over 64 counts as one segment; end keeps the record walk inside the run.
    if (span == 0 || span > 64) span = 1;
    const std::uint64_t end = start + span * segSize_;
    for (std::uint64_t at = start + kSegmentHeaderSize;
         at + kRecordHeaderSize <= end && Holds(at, kRecordHeaderSize);) {
      unsigned char* rh = Bytes(at);
      if (Get32(rh) != kRecordMagic) break;
      const std::uint64_t len = Get32(rh + 4);
      if (!Holds(at + kRecordHeaderSize, len)) break;
      unsigned char* payload = rh + kRecordHeaderSize;
      Store32(rh + 24, Crc32c(payload, len));
      Store32(rh + kRecordHeaderCrcOffset, Crc32c(rh, kRecordHeaderCrcOffset));
      NoteWrites(payload, len);
      // Records start at aligned offsets, so the next header is after the padded length.
      at += AlignRecord(kRecordHeaderSize + len);
    }
  }

  // The Seids of the write operations of one payload, up to the first unknown operation.
  void NoteWrites(const unsigned char* p, std::uint64_t n) {
    // A write is an 8-byte Seid and a 4-byte length followed by that many bytes; the other
    // operations have fixed sizes. An unknown or truncated operation ends the walk.
    for (std::uint64_t i = 0; i < n;) {
      const unsigned char op = p[i++];
      std::uint64_t skip = 0;
      if (op == kOpWrite && n - i >= 12) {
        Note(Get64(p + i));
        skip = 12 + std::uint64_t{Get32(p + i + 8)};
      } else if (op == kOpDelete) {
        skip = 8;
      } else if (op == kOpHighReserve) {
        skip = 4;
      } else if (op == kOpLowReserve || op == kOpNextSegment) {
        skip = 12;
      } else {
        return;
      }
      if (n - i < skip) return;
      i += skip;
    }
  }

  void RepairSuperblock(std::uint64_t at) {
    unsigned char* sb = Bytes(at);
    if (std::memcmp(sb, kSuperblockMagic, 8) != 0) return;
    const std::uint64_t cpOffset = Get64(sb + 16);
    const std::uint64_t cpLength = Get64(sb + 24);
    // The blob is repaired only when it lies wholly in the image at or past the segment area.
    if (cpOffset >= kSegmentsOffset && Holds(cpOffset, cpLength)) {
      RepairCheckpoint(cpOffset, cpLength);
      Store32(sb + 32, Crc32c(Bytes(cpOffset), cpLength));
    }
    Store32(sb + kSuperblockCrcOffset, Crc32c(sb, kSuperblockCrcOffset));
  }

  // Sets the element checksums of the blob's index to the bytes they name (once per blob).
  void RepairCheckpoint(std::uint64_t at, std::uint64_t n) {
    // Two superblocks naming the same blob repair it only once.
    if (at == repairedBlob_) return;
    repairedBlob_ = at;
    BlobCursor c{Bytes(at), static_cast<std::size_t>(n)};
    if (!c.Need(8) || std::memcmp(c.p, kCheckpointMagic, 8) != 0) return;
    c.i = 8;
    // Header fields are stepped over; their values are not used.
    c.Fixed(4);
    for (int k = 0; k < 2; ++k) c.Fixed(8);
    c.Fixed(4);
    c.Fixed(4);
    for (int k = 0; k < 2; ++k) c.Fixed(8);
    std::vector<std::uint32_t> runSpan;  // per segment: span of a run head, 0 otherwise
    const std::uint64_t numSegs = c.Fixed(4);
    for (std::uint64_t s = 0; s < numSegs && c.ok && c.Need(1); ++s) {
      const unsigned char code = c.p[c.i++];
      // Only codes 1 and 3 carry a varint span; spans over 64 are kept as 0.
      const std::uint64_t span = (code == 1 || code == 3) ? c.Var() : 0;
      runSpan.push_back(static_cast<std::uint32_t>(span > 64 ? 0 : span));
    }
    const std::uint64_t numLows = c.Fixed(4);
    // numLows is capped by n before multiplying by 12, so the product stays small.
    if (!c.ok || !c.Need(static_cast<std::size_t>(std::min<std::uint64_t>(numLows, n) * 12)))
      return;
    c.i += static_cast<std::size_t>(numLows * 12);
    const std::uint64_t numIndex = c.Fixed(8);
    // Each entry's 4-byte checksum slot gets the CRC of the element bytes. Segment 2, offset 40,
    // segment size 4096 gives kSegmentsOffset + 8232.
    for (std::uint64_t e = 0; e < numIndex && c.ok; ++e) {
      const std::uint64_t seid = c.Fixed(8);
      const std::uint64_t seg = c.Var();
      const std::uint64_t off = c.Var();
      const std::uint64_t len = c.Var();
      if (!c.Need(4)) return;
      Note(seid);
      // The 2^32 bounds keep the element offset arithmetic from overflowing.
      if (seg < runSpan.size() && off <= (1ull << 32) && len <= (1ull << 32)) {
        const std::uint64_t elem = kSegmentsOffset + seg * segSize_ + off;
        if (Holds(elem, len)) Store32(c.p + c.i, Crc32c(Bytes(elem), len));
      }
      c.i += 4;
    }
  }

  std::string& img_;
  const std::size_t max_;
  std::uint32_t segSize_ = kMinSegmentSize;
  std::uint64_t repairedBlob_ = 0;
  std::vector<std::uint64_t> seids_;
};

}  // namespace

std::vector<std::uint64_t> RepairLssImage(std::string& image, std::size_t maxSeids) {
  return Repair(image, maxSeids).Run();
}

}  // namespace norv::fuzz
