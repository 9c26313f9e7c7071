/*
 * Writes and parses the checkpoint blob: a head (magic, version, log counters, tail position, next
 * high part, one state byte per segment with a varint span for each run head, then the low
 * reservations), followed by the index, where each element has its segment, offset and size as
 * varints plus a checksum. CheckpointEncoder writes the index first, after a gap sized from an
 * upper bound on the head. Finish then writes the head at the end of that gap, directly against
 * the index, once the segment table reflects the space taken for the checkpoint. DecodeCheckpoint
 * checks each field and rebuilds the state, the index and the segment table.
 */
#include "checkpoint.h"

#include <cstring>
#include <stdexcept>

#include "log_format.h"
#include "zoLss/lss_exceptions.h"
#include "zoUtils/string_stream.h"

namespace norv {

using namespace lss_format;

namespace {

// Bounds-checked reader over the blob.
class Reader {
 public:
  // Holds `path` by reference, so the reader must not outlive it. `base` is the file offset of
  // p[0] and is used only in error messages.
  Reader(const unsigned char* p, std::size_t n, const xstring& path, std::uint64_t base)
      : p_(p), n_(n), path_(path), base_(base) {}
  std::uint32_t U32() {
    Need(4);
    std::uint32_t v = Get32(p_ + i_);
    i_ += 4;
    return v;
  }
  std::uint64_t U64() {
    Need(8);
    std::uint64_t v = Get64(p_ + i_);
    i_ += 8;
    return v;
  }
  std::uint8_t U8() {
    Need(1);
    return p_[i_++];
  }
  // Little-endian base-128: each byte adds seven bits, lowest first, and a clear top bit ends the
  // value. For example, bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300. A tenth byte with its top bit
  // still set is refused.
  std::uint64_t Var() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = U8();
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    Fail("overlong varint");
  }
  void Need(std::size_t k) {
    // i_ never passes n_, so the subtraction cannot wrap.
    if (n_ - i_ < k) Fail("checkpoint ends early");
  }
  bool AtEnd() const { return i_ == n_; }
  [[noreturn]] void Fail(const char* what) const {
    StringStream s;
    // Reports the file position reached: with base 4096 and 20 bytes read, the offset is 4116.
    s << "zoLss: store file '" << path_ << "' is damaged at offset " << (base_ + i_)
      << ": checkpoint: " << what;
    throw CorruptLSSException(s.str());
  }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  const xstring& path_;
  std::uint64_t base_;
};

}  // namespace

namespace {

constexpr std::size_t kMaxVar32 = 5;                             // a varint of 32 bits at most
// The largest entry is 8 + 15 + 4 = 27 bytes. With one-byte varints an entry takes 15, the minimum
// DecodeCheckpoint relies on.
constexpr std::size_t kIndexEntryBound = 8 + 3 * kMaxVar32 + 4;  // seid, 3 varints, crc

// The inverse of Reader::Var. A value below 2^32 takes at most kMaxVar32 bytes.
unsigned char* PutVar(unsigned char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return p;
}

}  // namespace

CheckpointEncoder::CheckpointEncoder(const Index& index, std::uint32_t numSegments,
                                     std::size_t numLowLimits, std::uint32_t segmentSize,
                                     RecordBuffer buffer)
    : numLows_(numLowLimits), buf_(std::move(buffer)) {
  // Upper bound for the index part: its 8-byte count plus the largest entry size for every
  // element.
  const std::size_t indexBound = 8 + index.size() * kIndexEntryBound;
  // Allocating the run adds at most as many segments to the table as the run has.
  auto segs = [segmentSize](std::size_t bytes) {
    return static_cast<std::uint32_t>((bytes + segmentSize - 1) / segmentSize);
  };
  // The segments the whole checkpoint could fill, plus one, bound how much the table may grow
  // before Finish. room_ is the largest head for a table of that size.
  std::uint32_t extra = segs(HeadBound(numSegments) + indexBound) + 1;
  room_ = HeadBound(numSegments + extra);
  buf_.Clear();
  auto* const b0 = reinterpret_cast<unsigned char*>(buf_.Extend(room_ + indexBound));
  unsigned char* p = b0 + room_;
  Store64(p, index.size());
  p += 8;
  index.ForEach([&p](std::uint64_t seid, const IndexEntry& e) {
    Store64(p, seid);
    p = PutVar(p + 8, e.segment);
    p = PutVar(p, e.offset);
    p = PutVar(p, e.size);
    Store32(p, e.crc);
    p += 4;
  });
  // end_ includes the whole gap, so segmentsNeeded_ may exceed what Finish finally returns.
  end_ = static_cast<std::size_t>(p - b0);
  segmentsNeeded_ = segs(end_);  // the head takes room_ bytes at most
}

std::size_t CheckpointEncoder::HeadBound(std::uint32_t numSegments) const {
  return 8 + 4 + 8 + 8 + 4 + 4 + 8 + 8 + 4 + std::size_t{numSegments} * (1 + kMaxVar32) + 4 +
         numLows_ * 12;
}

std::pair<const char*, std::size_t> CheckpointEncoder::Finish(const CheckpointState& st,
                                                              const SegmentTable& table) {
  // Sized from the table as it is now, which may be larger than it was in the constructor.
  std::vector<unsigned char> head(HeadBound(table.size()));
  unsigned char* const h0 = head.data();
  unsigned char* p = h0;
  auto u32 = [&p](std::uint32_t v) {
    Store32(p, v);
    p += 4;
  };
  auto u64 = [&p](std::uint64_t v) {
    Store64(p, v);
    p += 8;
  };
  std::memcpy(p, kCheckpointMagic, 8);
  p += 8;
  u32(kCheckpointVersion);
  u64(st.nextRecordSeq);
  u64(st.nextMssn);
  u32(st.tailSegment);
  u32(st.tailOffset);
  u64(st.tailMssn);
  u64(st.nextHigh);
  u32(table.size());
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const SegInfo& s = table[i];
    // Pending-free segments are recorded as free.
    SegState code = s.state == SegState::kPendingFree ? SegState::kFree : s.state;
    *p++ = static_cast<unsigned char>(code);
    // Only run heads carry a span. Run tails and free segments are just the state byte.
    if (code == SegState::kLog || code == SegState::kCheckpoint) p = PutVar(p, s.span);
  }
  u32(static_cast<std::uint32_t>(st.lowLimits.size()));
  for (const auto& [high, limit] : st.lowLimits) {
    u32(high);
    u64(limit);
  }
  const auto n = static_cast<std::size_t>(p - h0);
  // Raised when the table grew beyond the bound reserved in the constructor.
  if (n > room_) throw std::logic_error("zoLss: checkpoint head outgrew its room");
  // Right-aligns the head so it ends exactly where the index starts. With room_ 200 and n 90, the
  // blob starts at byte 110 and has end_ - 110 bytes. It points into buf_, so it is valid only
  // while the encoder lives.
  std::memcpy(buf_.data() + room_ - n, h0, n);
  return {buf_.data() + room_ - n, end_ - room_ + n};
}

std::string EncodeCheckpoint(const CheckpointState& st, const Index& index,
                             const SegmentTable& table) {
  CheckpointEncoder enc(index, table.size(), st.lowLimits.size(), table.segmentSize());
  auto [p, n] = enc.Finish(st, table);
  return std::string(p, n);
}

// A throw can come after st, index and table have already been partly overwritten.
void DecodeCheckpoint(const unsigned char* p, std::size_t size, const xstring& path,
                      std::uint64_t fileOffset, CheckpointState& st, Index& index,
                      SegmentTable& table) {
  Reader r(p, size, path, fileOffset);
  // Checks the length before memcmp so a short blob fails cleanly. The magic is then skipped byte
  // by byte.
  r.Need(8);
  if (std::memcmp(p, kCheckpointMagic, 8) != 0) r.Fail("bad magic");
  for (int i = 0; i < 8; ++i) r.U8();
  if (r.U32() != kCheckpointVersion) r.Fail("unknown checkpoint version");
  st.nextRecordSeq = r.U64();
  st.nextMssn = r.U64();
  st.tailSegment = r.U32();
  st.tailOffset = r.U32();
  st.tailMssn = r.U64();
  st.nextHigh = r.U64();
  // The tail's MSSN must stay below the next one to be issued. The next high part must lie in
  // 1..2^32.
  if (st.nextRecordSeq == 0 || st.nextMssn <= st.tailMssn || st.nextHigh == 0 ||
      st.nextHigh > (1ull << 32)) {
    r.Fail("bad counters");
  }
  std::uint32_t numSegs = r.U32();
  r.Need(numSegs);  // at least one byte each: refuses absurd counts before allocating
  std::vector<SegInfo>& segs = table.segments();
  // Every slot is reset, so only slots marked by an earlier run head in this loop can be kRunTail.
  segs.assign(numSegs, SegInfo{});
  const std::uint64_t segSize = table.segmentSize();
  for (std::uint32_t i = 0; i < numSegs; ++i) {
    std::uint8_t code = r.U8();
    if (code == static_cast<std::uint8_t>(SegState::kFree)) continue;
    if (code == static_cast<std::uint8_t>(SegState::kRunTail)) {
      if (segs[i].state != SegState::kRunTail) r.Fail("run tail outside a run");
      continue;
    }
    if (code != static_cast<std::uint8_t>(SegState::kLog) &&
        code != static_cast<std::uint8_t>(SegState::kCheckpoint)) {
      r.Fail("unknown segment state");
    }
    if (segs[i].state == SegState::kRunTail) r.Fail("run head inside a run");
    std::uint64_t span = r.Var();
    // The run must fit in the remaining slots: with 10 segments and i = 7, the span is at most 3.
    // Its bytes must not exceed 2^32, because offsets are stored as 32 bits.
    if (span == 0 || span > numSegs - i || span * segSize > (1ull << 32)) r.Fail("bad run span");
    segs[i] = SegInfo{static_cast<SegState>(code), static_cast<std::uint32_t>(span), 0};
    for (std::uint64_t k = 1; k < span; ++k) segs[i + k].state = SegState::kRunTail;
  }
  // kNone means there is no tail. Otherwise the tail must lie in a log run head, between the
  // segment header and the end of the run.
  if (st.tailSegment != SegmentTable::kNone &&
      (st.tailSegment >= numSegs || segs[st.tailSegment].state != SegState::kLog ||
       st.tailOffset < kSegmentHeaderSize || st.tailOffset > segs[st.tailSegment].span * segSize ||
       st.tailMssn == 0)) {
    r.Fail("bad log tail");
  }
  std::uint32_t numLows = r.U32();
  // Checks all reservations are present before reserving memory for them.
  r.Need(static_cast<std::size_t>(numLows) * 12);
  st.lowLimits.clear();
  st.lowLimits.reserve(numLows);
  for (std::uint32_t i = 0; i < numLows; ++i) {
    std::uint32_t high = r.U32();
    std::uint64_t limit = r.U64();
    if (high == 0 || limit > (1ull << 32)) r.Fail("bad low reservation");
    st.lowLimits.emplace_back(high, limit);
  }
  std::uint64_t numIndex = r.U64();
  // Each entry takes at least 15 bytes, so larger counts cannot fit in the blob.
  if (numIndex > size / 15) r.Fail("absurd index count");  // an entry takes 15 bytes or more
  index.clear();
  index.reserve(static_cast<std::size_t>(numIndex));
  for (std::uint64_t i = 0; i < numIndex; ++i) {
    std::uint64_t seid = r.U64();
    std::uint64_t seg = r.Var();
    std::uint64_t off = r.Var();
    std::uint64_t len = r.Var();
    std::uint32_t crc = r.U32();
    // Every entry must point inside a log run, past the segment and record headers, with its
    // payload ending inside the run.
    if (seid == 0 || seg >= numSegs || segs[seg].state != SegState::kLog ||
        off < kSegmentHeaderSize + kRecordHeaderSize || len > kMaxPayloadSize ||
        off + len > segs[seg].span * segSize) {
      r.Fail("index entry outside the log");
    }
    if (!index
             .emplace(seid,
                      IndexEntry{static_cast<std::uint32_t>(seg), static_cast<std::uint32_t>(off),
                                 static_cast<std::uint32_t>(len), crc})
             .second) {
      r.Fail("element listed twice");
    }
    // The live count accumulates on the run's head segment: the write header plus the payload of
    // each element.
    segs[seg].live += kWriteOpHeader + len;
  }
  if (!r.AtEnd()) r.Fail("trailing bytes");
  table.Recount();
}

}  // namespace norv
