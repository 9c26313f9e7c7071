#include "record_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace norv {

namespace {

// ThreadSanitizer does not follow mremap: the range a mapping moved away from keeps the
// accesses made through it, and a later mapping there (a buffer of another thread) would be
// reported as racing with them. Under it a buffer grows by a fresh mapping and a copy.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRemap = false;
#else
constexpr bool kRemap = true;
#endif
#else
constexpr bool kRemap = true;
#endif

constexpr std::size_t kFirstCapacity = 256 << 10;
constexpr std::size_t kHugePage = 2 << 20;

void AdviseHuge(char* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  if (n >= kHugePage) ::madvise(p, n, MADV_HUGEPAGE);  // a hint: refusal changes nothing
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

RecordBuffer::RecordBuffer(RecordBuffer&& other) noexcept
    : p_(std::exchange(other.p_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

RecordBuffer& RecordBuffer::operator=(RecordBuffer&& other) noexcept {
  if (this != &other) {
    if (p_ != nullptr) ::munmap(p_, cap_);
    p_ = std::exchange(other.p_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

RecordBuffer::~RecordBuffer() {
  if (p_ != nullptr) ::munmap(p_, cap_);
}

void RecordBuffer::Append(const void* bytes, std::size_t n) {
  if (n != 0) std::memcpy(Extend(n), bytes, n);
}

void RecordBuffer::Grow(std::size_t need) {
  if (need < size_) throw std::bad_alloc();  // size_ + n overflowed
  std::size_t cap = std::max({need, 2 * cap_, kFirstCapacity});
  cap = cap >= kHugePage ? (cap + kHugePage - 1) / kHugePage * kHugePage : cap;
  void* p;
  if (p_ == nullptr || !kRemap) {
    p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && p_ != nullptr) {
      std::memcpy(p, p_, size_);
      ::munmap(p_, cap_);
    }
  } else {
    p = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<char*>(p);
  cap_ = cap;
  AdviseHuge(p_, cap_);
}

}  // namespace norv
