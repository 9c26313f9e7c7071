#include "segment_cache.h"

namespace norv {

SegmentCache::Block SegmentCache::Get(std::uint64_t index) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(index);
    if (it != map_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.second);
      return it->second.first;
    }
  }
  // Read without the lock: another reader may load the same segment meanwhile; either copy is
  // right, the first one inserted is kept.
  auto bytes = std::make_shared<std::vector<char>>(segmentSize_);
  file_->ReadAt(SegmentStart(index), bytes->data(), segmentSize_);  // the rest stays zero
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(index);
  if (it != map_.end()) return it->second.first;
  lru_.push_front(index);
  map_.emplace(index, std::make_pair(Block(bytes), lru_.begin()));
  while (map_.size() > static_cast<std::size_t>(maxSegments_)) {
    map_.erase(lru_.back());
    lru_.pop_back();
  }
  return bytes;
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
