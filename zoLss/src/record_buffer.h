#pragma once
// A growable byte buffer for the records of transactions, in memory mapped from the OS. It
// grows by remapping, so the bytes it holds are never copied, and asks for huge pages once it
// is large, so a transaction of a million elements faults in a few dozen pages instead of tens
// of thousands. Clear keeps the memory for the next transaction.
//
// One thread at a time.
#include <cstddef>

#include "zoUtils/export.h"

namespace norv {

class NORV_API RecordBuffer {
 public:
  RecordBuffer() = default;
  RecordBuffer(RecordBuffer&& other) noexcept;
  RecordBuffer& operator=(RecordBuffer&& other) noexcept;
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer();

  char* data() { return p_; }
  const char* data() const { return p_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }

  // Makes the buffer `n` bytes longer and returns the first new byte; the new bytes are
  // unspecified, but zero in a buffer never shortened or cleared (fresh mapped memory). The pointer
  // stays valid until the next call that changes the size. Throws std::bad_alloc.
  char* Extend(std::size_t n) {
    if (cap_ - size_ < n) Grow(size_ + n);
    char* at = p_ + size_;
    size_ += n;
    return at;
  }
  void Append(const void* bytes, std::size_t n);
  // Shortens the buffer to `n` bytes. Requires: n <= size().
  void Truncate(std::size_t n) { size_ = n; }
  void Clear() { size_ = 0; }

 private:
  void Grow(std::size_t need);

  char* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace norv
