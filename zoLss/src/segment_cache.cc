#include "segment_cache.h"

#include <cerrno>

#include "zoLss/lss_exceptions.h"
#include "zoUtils/string_stream.h"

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
  std::size_t n = file_->ReadAt(SegmentStart(index), bytes->data(), segmentSize_);
  if (n != segmentSize_) {
    StringStream s;
    s << "zoLss: short read of sealed segment " << index << " of '" << file_->Path() << "'";
    throw FileException(s.str(), EIO);
  }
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

std::size_t SegmentCache::NumCached() {
  std::lock_guard<std::mutex> g(mu_);
  return map_.size();
}

}  // namespace norv
