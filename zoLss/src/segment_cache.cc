#include "segment_cache.h"

namespace norv {

namespace {

// Buffers of destroyed run images. Never destroyed, so images may outlive static
// destruction.
struct ImagePool {
  static constexpr std::size_t kMaxBuffers = 4;
  // Larger images (the runs of very large commits) are freed, not kept for the process's life.
  static constexpr std::size_t kMaxBufferBytes = std::size_t{8} << 20;
  std::mutex mu;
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
    std::lock_guard<std::mutex> g(pool.mu);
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
  std::lock_guard<std::mutex> g(pool.mu);
  if (pool.buffers.size() == ImagePool::kMaxBuffers) pool.buffers.erase(pool.buffers.begin());
  pool.buffers.emplace_back(size, std::move(bytes));
}

SegmentCache::Block SegmentCache::Find(std::uint64_t index) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(index);
  if (it == map_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.second);
  return it->second.first;
}

SegmentCache::Block SegmentCache::Read(std::uint64_t index) const {
  auto bytes = std::make_shared<std::vector<char>>(segmentSize_);
  file_->ReadAt(SegmentStart(index), bytes->data(), segmentSize_);  // the rest stays zero
  return Block(bytes, bytes->data());
}

void SegmentCache::Insert(std::uint64_t index, Block bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (map_.count(index) == 0) InsertLocked(index, std::move(bytes));
}

void SegmentCache::Put(std::uint64_t index, std::uint32_t span,
                       const std::shared_ptr<const RunImage>& image) {
  std::lock_guard<std::mutex> g(mu_);
  for (std::uint32_t i = span; i-- > 0;) {
    auto it = map_.find(index + i);
    if (it != map_.end()) {
      lru_.erase(it->second.second);
      map_.erase(it);
    }
    InsertLocked(index + i, Block(image, image->data() + std::size_t{i} * segmentSize_));
  }
}

void SegmentCache::InsertLocked(std::uint64_t index, Block bytes) {
  lru_.push_front(index);
  map_.emplace(index, std::make_pair(std::move(bytes), lru_.begin()));
  while (map_.size() > static_cast<std::size_t>(maxSegments_)) {
    map_.erase(lru_.back());
    lru_.pop_back();
  }
}

void SegmentCache::Invalidate(std::uint64_t index) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(index);
  if (it == map_.end()) return;
  lru_.erase(it->second.second);
  map_.erase(it);
}

std::size_t SegmentCache::NumCached() {
  std::lock_guard<std::mutex> g(mu_);
  return map_.size();
}

}  // namespace norv
