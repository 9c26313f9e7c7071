#pragma once
// The checkpoint: everything recovery needs to continue without replaying the whole log (the
// index, the segment usage table, the id allocator state and where the log goes on). Encoded
// into one checksummed blob; the superblock holds its location and checksum.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "record_buffer.h"
#include "segment_table.h"
#include "seid_index.h"
#include "zoUtils/export.h"
#include "zoUtils/xstring.h"

namespace norv {

using Index = SeidIndex;

// Plain value type.
struct CheckpointState {
  std::uint64_t nextRecordSeq = 1;  // sequence number of the first record after the checkpoint
  std::uint64_t nextMssn = 1;       // segment sequence number of the next new log segment
  std::uint32_t tailSegment = SegmentTable::kNone;  // where the log goes on, or kNone: in
  std::uint32_t tailOffset = 0;                     // the successor of tailMssn
  std::uint64_t tailMssn = 0;
  std::uint64_t nextHigh = 1;  // every high part below it was handed out
  std::vector<std::pair<std::uint32_t, std::uint64_t>> lowLimits;  // high -> reserved limit
};

// Builds a checkpoint blob in two steps, so that the run holding it can be allocated in
// between: the index, most of the bytes, is encoded once up front, and the rest (counters,
// segment table, id state), which the allocation changes, is put in front of it at the end.
// One thread at a time.
class NORV_API CheckpointEncoder {
 public:
  // Encodes `index`. `numSegments`: the segment table's size now. `buffer`: memory to build
  // the blob in (a buffer taken back from an earlier encoder saves faulting in fresh pages).
  CheckpointEncoder(const Index& index, std::uint32_t numSegments, std::size_t numLowLimits,
                    std::uint32_t segmentSize, RecordBuffer buffer = {});
  // Segments the blob takes at most, however the table changes by allocating them.
  std::uint32_t SegmentsNeeded() const { return segmentsNeeded_; }
  // The whole blob for `state` and `table` (pending-free segments are recorded as free);
  // valid until the encoder is destroyed. Requires: `table` has at most SegmentsNeeded()
  // segments more than at construction, and `state` as many low limits.
  std::pair<const char*, std::size_t> Finish(const CheckpointState& state,
                                             const SegmentTable& table);
  // The buffer, for a later encoder; the blob is gone.
  RecordBuffer TakeBuffer() { return std::move(buf_); }

 private:
  std::size_t HeadBound(std::uint32_t numSegments) const;

  std::size_t numLows_;
  std::size_t room_ = 0;  // bytes reserved in front of the index part
  std::size_t end_ = 0;   // end of the index part
  std::uint32_t segmentsNeeded_ = 0;
  RecordBuffer buf_;  // [room_ | index part]; bytes before use are unset
};

// The blob for `state`, `index` and `table` in one step.
std::string EncodeCheckpoint(const CheckpointState& state, const Index& index,
                             const SegmentTable& table);

// Parses a blob whose checksum already matched. Fills `state`, `index` and `table` (live
// counts recomputed from the index) and checks every field against the file's geometry, as
// strictly as a hostile file deserves: throws CorruptLSSException naming `path` and
// `fileOffset` on any inconsistency.
NORV_API void DecodeCheckpoint(const unsigned char* p, std::size_t size, const xstring& path,
                               std::uint64_t fileOffset, CheckpointState& state, Index& index,
                               SegmentTable& table);

}  // namespace norv
