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

  // Whether the log's sealed runs (all but `current`, whose unwritten room is no garbage) are
  // sparse enough to start cleaning: below the target and more than a few segments.
  bool NeedsCleaning(const SegmentTable& table, std::uint32_t current) const {
    return Below(table, current, targetShare_);
  }
  // Whether cleaning, once started, goes on: the sealed runs are below the high mark, two
  // thirds of the way from the target to full, so that a round frees several segments.
  bool GoesOn(const SegmentTable& table, std::uint32_t current) const {
    return Below(table, current, HighMark());
  }
  // The sparsest log run other than `current` below the high mark, or SegmentTable::kNone.
  std::uint32_t PickVictim(const SegmentTable& table, std::uint32_t current) const {
    return table.Victim(current, HighMark());
  }
  // The elements of run `head` that `index` still points at, found by walking its records.
  // The caller holds the lock that keeps `index` and `table` still. Throws FileException.
  std::vector<std::pair<std::uint64_t, IndexEntry>> LiveElements(const SegmentTable& table,
                                                                 const Index& index,
                                                                 std::uint32_t head) const;

 private:
  double HighMark() const { return targetShare_ + (1 - targetShare_) * 2 / 3; }
  bool Below(const SegmentTable& table, std::uint32_t current, double share) const;

  IFile* const file_;
  const double targetShare_;
};

}  // namespace norv
