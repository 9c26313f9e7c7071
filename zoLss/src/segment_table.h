#pragma once
// The segment usage table: what every segment of the file holds and how many of its bytes are
// still live. Life cycle of a segment:
//
//            Allocate                 live bytes reach 0, or
//   [free] -----------> [log] ------- the cleaner copied them out -------> [pending free]
//     ^  \                ^  (current while the writer appends, sealed after)    |
//     |   \ Allocate      |                                                      |
//     |    `---------> [checkpoint] --- a newer checkpoint is durable ---------->|
//     |                                                                          |
//     `------ FreeSegments, once a checkpoint taken after the release is durable -'
//
//  - free: holds nothing any durable checkpoint or the log after it needs; may be overwritten.
//  - log: the head of a run of `span` segments (span 1: a plain segment) holding records; the
//    following span - 1 segments are run tails.
//  - checkpoint: holds the blob of a checkpoint that may still be the newest durable one.
//  - pending free: no longer needed by the running store, but the newest durable checkpoint
//    or the log after it may still refer to it, so it is not overwritten before a checkpoint
//    taken after its release is durable (that checkpoint records it as free). A checkpoint
//    being synced in the background frees only the segments pending when it was taken.
//
// Not thread-safe: the store guards it with its commit lock.
#include <cstdint>
#include <vector>

#include "zoUtils/export.h"

namespace norv {

enum class SegState : std::uint8_t {
  kFree = 0,  // the on-disk codes of a checkpoint: never renumber
  kLog = 1,
  kRunTail = 2,
  kCheckpoint = 3,
  kPendingFree = 4,  // in memory only; a checkpoint records it as free
};

struct SegInfo {
  SegState state = SegState::kFree;
  std::uint32_t span = 1;  // for a run head: segments in the run
  std::uint64_t live = 0;  // for a log run head: bytes of live write operations
};

class NORV_API SegmentTable {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  explicit SegmentTable(std::uint32_t segmentSize) : segmentSize_(segmentSize) {}

  std::uint32_t size() const { return static_cast<std::uint32_t>(segs_.size()); }
  std::uint32_t segmentSize() const { return segmentSize_; }
  SegInfo& operator[](std::uint32_t i) { return segs_[i]; }
  const SegInfo& operator[](std::uint32_t i) const { return segs_[i]; }
  std::vector<SegInfo>& segments() { return segs_; }

  // Takes `span` free segments (best fit), or grows the table at its end, and marks them a
  // run of `state` (kLog or kCheckpoint). Returns the first segment.
  std::uint32_t Allocate(std::uint32_t span, SegState state);
  // Whether Allocate(span, ...) would find free segments without growing the table, with
  // `spare` more free segments besides.
  bool HasFreeRun(std::uint32_t span, std::uint32_t spare = 0) const;
  // Marks the run of `span` segments at `head` (free, or beyond the end) as `state`; recovery
  // uses it for the runs the log reached after its checkpoint. Returns false when one of them
  // is in use.
  bool AllocateAt(std::uint32_t head, std::uint32_t span, SegState state);
  // Frees a run that was never written (no checkpoint can refer to it).
  void Free(std::uint32_t head);
  // Moves a whole run (log or checkpoint) to pending free.
  void Release(std::uint32_t head);
  // Every pending-free segment becomes free. Returns how many.
  std::uint32_t FreePending();
  // The segments pending free now, in order.
  std::vector<std::uint32_t> PendingSegments() const;
  // The segments of `segs` (pending free when PendingSegments listed them, and not freed
  // since) become free; segments released later stay pending.
  void FreeSegments(const std::vector<std::uint32_t>& segs);
  // Number of segments after the last one that is not free (the file needs no more).
  std::uint32_t UsedPrefix() const;
  void Truncate(std::uint32_t n) { segs_.resize(n); }

  std::uint32_t NumPending() const { return numPending_; }
  // Bytes of all log runs, and of their live operations.
  std::uint64_t LogBytes() const { return logSegments_ * std::uint64_t{segmentSize_}; }
  std::uint64_t LiveBytes() const { return live_; }
  void AddLive(std::uint32_t head, std::int64_t delta) {
    segs_[head].live =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(segs_[head].live) + delta);
    live_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(live_) + delta);
  }
  // The log run (not `exclude`) with the smallest share of live bytes, if that share is below
  // `maxShare`; kNone otherwise.
  std::uint32_t Victim(std::uint32_t exclude, double maxShare) const;
  // Recomputes the counters after the table was filled from a checkpoint or replay.
  void Recount();

 private:
  std::uint32_t segmentSize_;
  std::vector<SegInfo> segs_;
  std::uint64_t logSegments_ = 0;  // segments in log runs (heads and tails)
  std::uint64_t live_ = 0;
  std::uint32_t numPending_ = 0;
};

}  // namespace norv
