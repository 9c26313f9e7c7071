#pragma once
// Constants and little-endian codecs of the store file format, shared by reader and writer.
// The bytes are described in zoLss/doc/format.md. Every value here reaches the disk: never
// renumber; retire, never reuse.
#include <cstddef>
#include <cstdint>
#include <string>

namespace norv {
namespace lss_format {

// File header in block 0, the two superblock slots in blocks 1 and 2, then the segments.
constexpr char kFileMagic[8] = {'z', 'o', 'L', 'S', 'S', 'v', '2', '\n'};
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kFileHeaderCrcOffset = 20;
constexpr std::uint64_t kSuperblockOffset[2] = {4096, 8192};
constexpr std::uint64_t kSegmentsOffset = 12288;  // segment 0 starts here
constexpr std::uint32_t kMinSegmentSize = 4096;
constexpr std::uint32_t kMaxSegmentSize = 1u << 30;

// Superblock slot (the first kSuperblockSize bytes of its block).
constexpr char kSuperblockMagic[8] = {'z', 'o', 'L', 'S', 'S', 's', 'b', '\n'};
constexpr std::size_t kSuperblockSize = 48;
constexpr std::size_t kSuperblockCrcOffset = 44;

// Checkpoint blob, stored at the start of a run of checkpoint segments.
constexpr char kCheckpointMagic[8] = {'z', 'o', 'L', 'S', 'S', 'c', 'p', '\n'};
constexpr std::uint32_t kCheckpointVersion = 1;

// Segment header at the start of every log run (one or more adjacent segments).
constexpr std::uint32_t kSegmentMagic = 0x4745535Au;  // bytes "ZSEG"
constexpr std::size_t kSegmentHeaderSize = 32;
constexpr std::size_t kSegmentHeaderCrcOffset = 24;

// Record header; the payload follows, then zero padding to kRecordAlign.
constexpr std::uint32_t kRecordMagic = 0x4C52535Au;  // bytes "ZSRL"
constexpr std::size_t kRecordHeaderSize = 32;
constexpr std::size_t kRecordHeaderCrcOffset = 28;
constexpr std::size_t kRecordAlign = 8;
constexpr std::uint32_t kMaxPayloadSize = 1u << 30;

// Operation codes inside a record payload.
constexpr std::uint8_t kOpWrite = 1;        // u64 seid, u32 length, bytes
constexpr std::uint8_t kOpDelete = 2;       // u64 seid
constexpr std::uint8_t kOpHighReserve = 3;  // u32 next high: every high below it is used
constexpr std::uint8_t kOpLowReserve = 4;   // u32 high, u64 limit: lows below it are used
constexpr std::uint8_t kOpNextSegment = 5;  // u32 segment, u64 mssn: the log goes on there
constexpr std::size_t kWriteOpHeader = 13;  // code, seid, length

// Lows reserved by the first reservation record of a high part in a session; each further
// one reserves twice as many as the one before, up to kMaxLowReserveChunk. The lows a
// session leaves unused are at most about as many as it used, plus kLowReserveChunk.
constexpr std::uint64_t kLowReserveChunk = 4096;
constexpr std::uint64_t kMaxLowReserveChunk = 1u << 20;

constexpr std::size_t AlignRecord(std::size_t n) {
  return (n + kRecordAlign - 1) & ~(kRecordAlign - 1);
}
// Room every log run keeps at its end for the record that links it to the next run.
constexpr std::size_t kLinkRecordSize = AlignRecord(kRecordHeaderSize + 13);

inline void Put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
inline void Put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
inline void Store32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Store64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint32_t Get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t Get64(const unsigned char* p) {
  return Get32(p) | static_cast<std::uint64_t>(Get32(p + 4)) << 32;
}

// The fields of a record header.
struct RecordHeader {
  std::uint32_t length = 0;      // payload bytes
  std::uint64_t seq = 0;         // 1 for the first record of the store, previous + 1 after
  std::uint64_t durableSeq = 0;  // every record up to this one was synced before this write
  std::uint32_t payloadCrc = 0;
};

// Writes a record header with its checksum into `p` (kRecordHeaderSize bytes).
void EncodeRecordHeader(const RecordHeader& h, unsigned char* p);
// Reads a header; false when magic or checksum do not match.
bool DecodeRecordHeader(const unsigned char* p, RecordHeader& h);

// The fields of a segment header.
struct SegmentHeader {
  std::uint32_t span = 1;      // segments in this run
  std::uint64_t mssn = 0;      // segment sequence number: larger for every new log run
  std::uint64_t prevMssn = 0;  // the run the log came from (0: none)
};

void EncodeSegmentHeader(const SegmentHeader& h, unsigned char* p);
bool DecodeSegmentHeader(const unsigned char* p, SegmentHeader& h);

}  // namespace lss_format
}  // namespace norv
