/*
 * Keeps one state entry per segment, plus counters derived from those entries: segments in log
 * runs, their live bytes, and the number of pending segments. Allocate and AllocateAt mark a run
 * head with its span and the segments after it as run tails. Release moves every segment of a run
 * to pending free, and FreePending or FreeSegments later return them to free. Recount rebuilds the
 * counters after the entries were written directly through segments().
 */
#include "segment_table.h"

namespace norv {

std::uint32_t SegmentTable::Allocate(std::uint32_t span, SegState state) {
  // Best fit: the shortest stretch of free segments that holds the run (the lowest of equal
  // ones), so that single free segments go to single-segment runs and longer stretches stay
  // whole for longer runs. Without one, the free stretch at the end (if any) grows.
  std::uint32_t head = kNone;
  std::uint32_t bestLen = kNone;
  // Example: with 10 entries, free stretches [2,5) and [7,8), and span 1, the first stretch gives
  // bestLen 3 and head 2; the second is shorter, so head becomes 7.
  for (std::uint32_t i = 0; i < size();) {
    if (segs_[i].state != SegState::kFree) {
      ++i;
      continue;
    }
    std::uint32_t j = i;
    while (j < size() && segs_[j].state == SegState::kFree) ++j;
    if (j - i >= span && j - i < bestLen) {
      bestLen = j - i;
      head = i;
    }
    // If no stretch fits and the free stretch at the end is too short, the run starts there. For
    // example, if segments 8 and 9 of 10 are free and span is 4, head is 8 and the table grows to
    // 12.
    if (j == size() && head == kNone) head = i;  // the free end, grown below
    i = j;
  }
  // There are no free segments at the end and no fitting stretch, so the run is appended past the
  // last entry.
  if (head == kNone) head = size();
  if (segs_.size() < std::size_t{head} + span) segs_.resize(std::size_t{head} + span);
  segs_[head] = SegInfo{state, span, 0};
  for (std::uint32_t i = 1; i < span; ++i) segs_[head + i] = SegInfo{SegState::kRunTail, 1, 0};
  if (state == SegState::kLog) logSegments_ += span;
  return head;
}

bool SegmentTable::HasFreeRun(std::uint32_t span, std::uint32_t spare) const {
  std::uint32_t run = 0;
  std::uint32_t free = 0;
  bool found = false;
  for (const SegInfo& s : segs_) {
    // found needs span free segments in a row, while free counts every free segment. With span 2
    // and spare 1, three free segments in total are needed.
    run = s.state == SegState::kFree ? run + 1 : 0;
    free += s.state == SegState::kFree;
    found = found || run >= span;
  }
  return found && free >= span + spare;
}

bool SegmentTable::AllocateAt(std::uint32_t head, std::uint32_t span, SegState state) {
  // Rejects an empty run, and a run whose end would not fit in a 32-bit segment number.
  if (span == 0 || head > kNone - span) return false;
  if (segs_.size() < std::size_t{head} + span) segs_.resize(std::size_t{head} + span);
  for (std::uint32_t i = 0; i < span; ++i) {
    if (segs_[head + i].state != SegState::kFree) return false;
  }
  segs_[head] = SegInfo{state, span, 0};
  for (std::uint32_t i = 1; i < span; ++i) segs_[head + i] = SegInfo{SegState::kRunTail, 1, 0};
  if (state == SegState::kLog) logSegments_ += span;
  return true;
}

void SegmentTable::Free(std::uint32_t head) {
  SegInfo h = segs_[head];
  if (h.state == SegState::kLog) {
    logSegments_ -= h.span;
    live_ -= h.live;
  }
  // Every segment of the run goes back to the default entry: free, span 1, live 0.
  for (std::uint32_t i = 0; i < h.span; ++i) segs_[head + i] = SegInfo{};
}

void SegmentTable::Release(std::uint32_t head) {
  SegInfo& h = segs_[head];
  // Only log runs are counted in logSegments_ and live_, so releasing a checkpoint run changes
  // neither.
  if (h.state == SegState::kLog) {
    logSegments_ -= h.span;
    live_ -= h.live;
  }
  for (std::uint32_t i = 0; i < h.span; ++i) {
    segs_[head + i].state = SegState::kPendingFree;
    segs_[head + i].live = 0;
    ++numPending_;
  }
  // With the head's span reset to 1, each pending segment stands alone, so FreeSegments can free
  // them one by one.
  h.span = 1;
}

std::uint32_t SegmentTable::FreePending() {
  std::uint32_t n = 0;
  for (SegInfo& s : segs_) {
    if (s.state == SegState::kPendingFree) {
      s = SegInfo{};
      ++n;
    }
  }
  numPending_ = 0;
  return n;
}

std::vector<std::uint32_t> SegmentTable::PendingSegments() const {
  std::vector<std::uint32_t> out;
  out.reserve(numPending_);
  for (std::uint32_t i = 0; i < size(); ++i) {
    if (segs_[i].state == SegState::kPendingFree) out.push_back(i);
  }
  return out;
}

void SegmentTable::FreeSegments(const std::vector<std::uint32_t>& segs) {
  for (std::uint32_t i : segs) {
    // Out-of-range indices and segments that are no longer pending are skipped, so numPending_
    // only drops for segments actually freed.
    if (i < size() && segs_[i].state == SegState::kPendingFree) {
      segs_[i] = SegInfo{};
      --numPending_;
    }
  }
}

std::uint32_t SegmentTable::UsedPrefix() const {
  // Example: for states log, free, log, free, free the result is 3.
  std::uint32_t n = size();
  while (n > 0 && segs_[n - 1].state == SegState::kFree) --n;
  return n;
}

std::uint32_t SegmentTable::Victim(std::uint32_t exclude, double maxShare) const {
  std::uint32_t best = kNone;
  double bestShare = maxShare;
  for (std::uint32_t i = 0; i < size(); ++i) {
    const SegInfo& s = segs_[i];
    if (s.state != SegState::kLog || i == exclude) continue;
    // Example: a 2-segment run of 4 MiB segments with 1 MiB live has share 0.125. The comparison
    // is strict, so ties keep the lowest head and a share equal to maxShare is never chosen.
    double share = static_cast<double>(s.live) / (static_cast<double>(s.span) * segmentSize_);
    if (share < bestShare) {
      bestShare = share;
      best = i;
    }
  }
  return best;
}

void SegmentTable::Recount() {
  logSegments_ = 0;
  live_ = 0;
  numPending_ = 0;
  for (const SegInfo& s : segs_) {
    if (s.state == SegState::kLog) {
      logSegments_ += s.span;
      live_ += s.live;
    } else if (s.state == SegState::kPendingFree) {
      ++numPending_;
    }
  }
}

}  // namespace norv
