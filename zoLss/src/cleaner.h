#pragma once
// The cleaner's view of the log: which run to clean next, and which of its elements are still
// live. The store copies those elements to the head of the log and releases the run.
#include <cstdint>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "file.h"
#include "segment_table.h"

namespace norv {

class Cleaner {
 public:
  // `targetShare`: live share (0..1) of the log's segments the cleaner keeps; 0 disables it.
  Cleaner(IFile* file, double targetShare) : file_(file), targetShare_(targetShare) {}

  // Whether the log is sparse enough to start cleaning: below the target and more than a few
  // segments.
  bool NeedsCleaning(const SegmentTable& table) const { return Below(table, targetShare_); }
  // Whether cleaning, once started, goes on: the log is below the high mark, halfway from the
  // target to full, so that each round of cleaning frees several segments at once.
  bool GoesOn(const SegmentTable& table) const { return Below(table, HighMark()); }
  // The sparsest log run other than `current` below the target, or SegmentTable::kNone: runs
  // above it are left alone, however long a round goes on (runs of large records may never
  // be fuller than a little above the target).
  std::uint32_t PickVictim(const SegmentTable& table, std::uint32_t current) const {
    return table.Victim(current, targetShare_);
  }
  // The elements of run `head` that `index` still points at, found by walking its records.
  // The caller holds the lock that keeps `index` and `table` still. Throws FileException.
  std::vector<std::pair<std::uint64_t, IndexEntry>> LiveElements(const SegmentTable& table,
                                                                 const Index& index,
                                                                 std::uint32_t head) const;

 private:
  double HighMark() const { return targetShare_ + (1 - targetShare_) * 2 / 3; }
  bool Below(const SegmentTable& table, double share) const;

  IFile* const file_;
  const double targetShare_;
};

}  // namespace norv
