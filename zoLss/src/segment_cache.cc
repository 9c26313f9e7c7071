#include "segment_cache.h"

#include <tuple>
#include <utility>

namespace norv {

namespace {

// Buffers of destroyed run images. Never destroyed, so images may outlive static
// destruction.
struct ImagePool {
  static constexpr std::size_t kMaxBuffers = 4;
  // Larger images (the runs of very large commits) are freed, not kept for the process's life.
  static constexpr std::size_t kMaxBufferBytes = std::size_t{8} << 20;
  Mutex mu;
  std::vector<std::pair<std::size_t, std::unique_ptr<char[]>>> buffers NORV_GUARDED_BY(mu);
};

ImagePool& Pool() {
  static ImagePool* pool = new ImagePool;
  return *pool;
}

}  // namespace

RunImage::RunImage(std::size_t n) : size(n) {
  ImagePool& pool = Pool();
  {
    MutexLock g(pool.mu);
    for (auto it = pool.buffers.begin(); it != pool.buffers.end(); ++it) {
      if (it->first == n) {
        bytes = std::move(it->second);
        pool.buffers.erase(it);
        return;
      }
    }
  }
  bytes.reset(new char[n]);
}

RunImage::~RunImage() {
  if (!bytes || size > ImagePool::kMaxBufferBytes) return;
  ImagePool& pool = Pool();
  MutexLock g(pool.mu);
  if (pool.buffers.size() == ImagePool::kMaxBuffers) pool.buffers.erase(pool.buffers.begin());
  pool.buffers.emplace_back(size, std::move(bytes));
}

SegmentCache::Block SegmentCache::Find(std::uint64_t index) {
  BasicReaderLock<WriterFirstSharedMutex> g(mu_);
  const auto& map = map_;
  auto it = map.find(index);
  if (it == map.end()) return nullptr;
  // Stored only when it changes: readers of a hot segment leave its line shared.
  const std::uint64_t now = inserted_.load(std::memory_order_relaxed);
  if (it->second.used.load(std::memory_order_relaxed) != now) {
    it->second.used.store(now, std::memory_order_relaxed);
  }
  return it->second.bytes;
}

SegmentCache::Block SegmentCache::Read(std::uint64_t index) const {
  auto bytes = std::make_shared<std::vector<char>>(segmentSize_);
  file_->ReadAt(SegmentStart(index), bytes->data(), segmentSize_);  // the rest stays zero
  return Block(bytes, bytes->data());
}

void SegmentCache::Insert(std::uint64_t index, Block bytes) {
  BasicWriterLock<WriterFirstSharedMutex> g(mu_);
  if (map_.count(index) == 0) InsertLocked(index, std::move(bytes));
}

void SegmentCache::Put(std::uint64_t index, std::uint32_t span,
                       const std::shared_ptr<const RunImage>& image) {
  BasicWriterLock<WriterFirstSharedMutex> g(mu_);
  for (std::uint32_t i = span; i-- > 0;) {
    map_.erase(index + i);
    InsertLocked(index + i, Block(image, image->data() + std::size_t{i} * segmentSize_));
  }
}

// Drops the oldest stamp beyond the limit: a scan of at most maxSegments_ entries, made only
// on an insertion (a file read of a whole segment, or a run the log left).
void SegmentCache::InsertLocked(std::uint64_t index, Block bytes) {
  const std::uint64_t stamp = inserted_.fetch_add(1, std::memory_order_relaxed) + 1;
  map_.emplace(std::piecewise_construct, std::forward_as_tuple(index),
               std::forward_as_tuple(std::move(bytes), stamp));
  while (map_.size() > static_cast<std::size_t>(maxSegments_)) {
    auto oldest = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->first != index && (oldest == map_.end() || it->second.used.load() <
                                                             oldest->second.used.load())) {
        oldest = it;
      }
    }
    if (oldest == map_.end()) break;
    map_.erase(oldest);
  }
}

void SegmentCache::Invalidate(std::uint64_t index) {
  BasicWriterLock<WriterFirstSharedMutex> g(mu_);
  map_.erase(index);
}

std::size_t SegmentCache::NumCached() {
  BasicReaderLock<WriterFirstSharedMutex> g(mu_);
  return map_.size();
}

}  // namespace norv
