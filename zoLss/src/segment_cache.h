#pragma once
// Copies of whole segments of the store file, kept for reads. The store caches only segments
// the log has moved past, and invalidates a segment before it reuses it, so a cached copy
// matches the file in every byte the index points into for as long as it does.
//
// Thread-safety: every call may come from any thread. Find takes the cache's lock shared, so
// readers do not queue behind one another; recency is a stamp per segment (the insertion count
// when it was last found), and the segment dropped beyond the limit is one with the oldest
// stamp: least recently used to within the insertions between two uses.
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "file.h"
#include "writer_first_mutex.h"
#include "zoUtils/mutex.h"
#include "zoUtils/thread_annotations.h"

namespace norv {

// The bytes of a run held in memory; bytes never written are left unspecified (no reader
// reaches them). Owner of its buffer. The buffers of destroyed images of up to 8 MiB are kept
// in a small process-wide pool and reused by new images of the same size, so that a log
// moving from run to run does not fault in (and have the OS zero) fresh pages for every run.
// Any thread.
struct RunImage {
  explicit RunImage(std::size_t n);
  ~RunImage();
  RunImage(const RunImage&) = delete;
  RunImage& operator=(const RunImage&) = delete;
  char* data() { return bytes.get(); }
  const char* data() const { return bytes.get(); }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

class SegmentCache {
 public:
  // The first byte of a segment's copy (segmentSize bytes); holding it keeps them alive. The
  // copies of the segments of one run handed over by Put share one buffer, so they are
  // adjacent in memory.
  using Block = std::shared_ptr<const char>;

  // Caches at most `maxSegments` segments of `file` (none when it is 0 or less). `base` is the
  // file offset of segment 0. `file` must outlive the cache.
  SegmentCache(IFile* file, std::uint64_t base, std::uint32_t segmentSize, int maxSegments)
      : file_(file), base_(base), segmentSize_(segmentSize), maxSegments_(maxSegments) {}

  bool Enabled() const { return maxSegments_ > 0; }
  std::uint32_t SegmentSize() const { return segmentSize_; }
  std::uint64_t SegmentStart(std::uint64_t index) const { return base_ + index * segmentSize_; }

  // The cached bytes of segment `index` (now among the most recently used), or null on a miss.
  Block Find(std::uint64_t index) NORV_EXCLUDES(mu_);

  // A fresh copy of segment `index` read from the file, not cached; bytes past the end of the
  // file read as zero. Throws FileException on a read error. Takes no lock, so a caller can
  // read without holding up anything and cache the copy (Insert) once it knows it is current.
  Block Read(std::uint64_t index) const;

  // Caches `bytes` (as from Read) as the copy of segment `index` unless one is cached already
  // (the first one inserted is kept); the least recently used segment beyond the limit is
  // dropped (its holders keep their copy). Requires: Enabled().
  void Insert(std::uint64_t index, Block bytes) NORV_EXCLUDES(mu_);

  // Caches the `span` segments of `image` (span * segmentSize bytes) as the copies of
  // segments `index`.. (replacing any), most recently used last; the store hands over the
  // in-memory image of a run the log just left. Requires: Enabled().
  void Put(std::uint64_t index, std::uint32_t span, const std::shared_ptr<const RunImage>& image)
      NORV_EXCLUDES(mu_);

  // Drops the copy of segment `index`, whose bytes are about to change. Holders keep theirs.
  void Invalidate(std::uint64_t index) NORV_EXCLUDES(mu_);

  std::size_t NumCached() NORV_EXCLUDES(mu_);

 private:
  // Set in the constructor, never changed.
  IFile* const file_;
  const std::uint64_t base_;
  const std::uint32_t segmentSize_;
  const int maxSegments_;

  struct Entry {
    explicit Entry(Block b, std::uint64_t stamp) : bytes(std::move(b)), used(stamp) {}
    Block bytes;
    // The insertion count when the segment was inserted or last found; set under the shared
    // lock, hence atomic.
    mutable std::atomic<std::uint64_t> used;
  };

  // Guarded by mu_: the cached segments. Insertions are counted in inserted_ (changed only
  // under mu_ held exclusively, read under it shared).
  WriterFirstSharedMutex mu_;
  std::unordered_map<std::uint64_t, Entry> map_ NORV_GUARDED_BY(mu_);
  std::atomic<std::uint64_t> inserted_{0};

  void InsertLocked(std::uint64_t index, Block bytes) NORV_REQUIRES(mu_);
};

}  // namespace norv
