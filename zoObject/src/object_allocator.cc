#include "zoObject/object_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "zoUtils/xvector.h"

#if defined(__SANITIZE_ADDRESS__)
#define NORV_OBJECT_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORV_OBJECT_POOL 0
#endif
#endif
#ifndef NORV_OBJECT_POOL
#define NORV_OBJECT_POOL 1
#endif

namespace norv {

#if NORV_OBJECT_POOL

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kNumClasses = kMaxPooledObjectSize / kGranule;
// Free blocks move between a thread and the shared pool in batches of about this many bytes.
constexpr std::size_t kBatchBytes = 32 << 10;
// A thread carves new blocks from a span of this size, taken from a region.
constexpr std::size_t kSpanBytes = 64 << 10;
constexpr std::size_t kRegionBytes = std::size_t{16} << 20;

static_assert(kMaxPooledObjectSize % kGranule == 0, "size classes are whole granules");
static_assert(kSpanBytes % kGranule == 0 && kRegionBytes % kSpanBytes == 0, "spans tile regions");

// The size class of `size` (1..kMaxPooledObjectSize) and the block size of a class.
std::size_t ClassOf(std::size_t size) { return (size - 1) / kGranule; }
std::size_t BlockSize(std::size_t c) { return (c + 1) * kGranule; }
std::uint32_t BatchCount(std::size_t c) {
  return static_cast<std::uint32_t>(kBatchBytes / BlockSize(c));
}

struct FreeBlock {
  FreeBlock* next;
};

// A singly linked list of `count` free blocks of one class.
struct Batch {
  FreeBlock* head;
  std::uint32_t count;
};

// The shared pool: batches of free blocks per class, spare spans, and the region new spans are
// cut from. Never destroyed (objects may be freed by static destructors after every other
// object of the program is gone).
class Central {
 public:
  // A batch of class `c`, or false when there is none.
  bool TakeBatch(std::size_t c, Batch& out) {
    // A thread cutting new blocks from its span asks here first for every block: the hint
    // spares it the mutex while the pool has no batch of the class (a stale hint only means a
    // block is cut from the span while a batch waits, or a look under the mutex that finds none).
    if (hasBatches_[c].load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lk(mu_);
    if (batches_[c].empty()) return false;
    out = batches_[c].back();
    batches_[c].pop_back();
    hasBatches_[c].store(batches_[c].empty() ? 0 : 1, std::memory_order_relaxed);
    return true;
  }
  // False (the batch is not taken) when the list cannot grow.
  bool PutBatch(std::size_t c, Batch b) noexcept {
    std::lock_guard<std::mutex> lk(mu_);
    try {
      batches_[c].push_back(b);
      hasBatches_[c].store(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // A span of at least `minBytes` (<= kSpanBytes): a spare one, or a new one from a region.
  std::pair<char*, char*> TakeSpan(std::size_t minBytes) {
    std::lock_guard<std::mutex> lk(mu_);
    while (!spareSpans_.empty()) {
      const std::pair<char*, char*> s = spareSpans_.back();
      spareSpans_.pop_back();
      if (static_cast<std::size_t>(s.second - s.first) >= minBytes) return s;
    }
    if (regionCur_ == regionEnd_) NewRegion();
    char* const begin = regionCur_;
    regionCur_ += kSpanBytes;
    return {begin, regionCur_};
  }
  // Keeps the rest of a span for later spans; a rest that cannot be kept is lost (address
  // space only, never handed out twice).
  void PutSpan(char* begin, char* end) noexcept {
    if (static_cast<std::size_t>(end - begin) < kGranule) return;
    std::lock_guard<std::mutex> lk(mu_);
    try {
      spareSpans_.emplace_back(begin, end);
    } catch (const std::bad_alloc&) {
    }
  }
  // One block of class `c` for a thread whose cache is gone (its thread-local destructors run).
  void* AllocateDirect(std::size_t c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      xvector<Batch>& list = batches_[c];
      if (!list.empty()) {
        Batch& b = list.back();
        FreeBlock* const block = b.head;
        b.head = block->next;
        if (--b.count == 0) {
          list.pop_back();
          hasBatches_[c].store(list.empty() ? 0 : 1, std::memory_order_relaxed);
        }
        return block;
      }
    }
    const std::pair<char*, char*> s = TakeSpan(BlockSize(c));
    PutSpan(s.first + BlockSize(c), s.second);
    return s.first;
  }

 private:
  // Requires mu_. A fresh region, zero-filled by the kernel as it is first touched. It is
  // aligned to 2 MiB and, where the system allows, backed by huge pages: objects are packed
  // densely into it, so a huge page is filled as small ones would be, and the first touch of
  // 2 MiB of new objects is one page fault instead of 512 (on a virtual machine a page fault
  // costs about as much as clearing its page). The price is that the first block cut from a
  // huge page makes all of it resident, 2 MiB cleared at once.
  void NewRegion() {
    constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
    static_assert(kRegionBytes % kHugePageBytes == 0, "regions are whole huge pages");
    const std::size_t mapped = kRegionBytes + kHugePageBytes;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* const aligned = start + ((kHugePageBytes - address % kHugePageBytes) % kHugePageBytes);
    char* const end = aligned + kRegionBytes;
    if (aligned != start) munmap(start, static_cast<std::size_t>(aligned - start));
    if (end != start + mapped) munmap(end, static_cast<std::size_t>(start + mapped - end));
#ifdef MADV_HUGEPAGE
    madvise(aligned, kRegionBytes, MADV_HUGEPAGE);  // advice only: small pages on failure
#endif
    regionCur_ = aligned;
    regionEnd_ = end;
  }

  std::mutex mu_;
  xvector<Batch> batches_[kNumClasses];
  // Whether batches_[c] is not empty, written under mu_ and read without it (TakeBatch).
  std::atomic<std::uint8_t> hasBatches_[kNumClasses] = {};
  xvector<std::pair<char*, char*>> spareSpans_;
  char* regionCur_ = nullptr;
  char* regionEnd_ = nullptr;
};

Central& TheCentral() {
  static Central* const central = new Central;
  return *central;
}

enum : std::uint8_t { kUnarmed = 0, kArmed = 1, kDead = 2 };

// A thread's free blocks per class and its current span. Plain data, zero at thread start, so
// that reaching it costs no initialisation check; the reaper below hands it back when the
// thread ends.
struct ThreadCache {
  FreeBlock* head[kNumClasses];
  std::uint32_t count[kNumClasses];
  char* spanCur;
  char* spanEnd;
  std::uint8_t state;
};
NORV_HOT_TLS thread_local ThreadCache tCache;

void ReturnCache(ThreadCache& t) {
  Central& central = TheCentral();
  for (std::size_t c = 0; c < kNumClasses; ++c) {
    // A batch the pool cannot take is lost to reuse (the thread is ending).
    if (t.count[c] != 0) central.PutBatch(c, Batch{t.head[c], t.count[c]});
    t.head[c] = nullptr;
    t.count[c] = 0;
  }
  central.PutSpan(t.spanCur, t.spanEnd);
  t.spanCur = t.spanEnd = nullptr;
}

struct Reaper {
  void Arm() { tCache.state = kArmed; }
  ~Reaper() {
    ReturnCache(tCache);
    tCache.state = kDead;
  }
};
thread_local Reaper tReaper;

// Registers the reaper on the thread's first use of the pool.
void Arm() { tReaper.Arm(); }

void* AllocateSlow(ThreadCache& t, std::size_t c) {
  if (t.state == kUnarmed) Arm();
  if (t.state == kDead) return TheCentral().AllocateDirect(c);
  Batch b;
  if (TheCentral().TakeBatch(c, b)) {
    FreeBlock* const block = b.head;
    t.head[c] = block->next;
    t.count[c] = b.count - 1;
    return block;
  }
  const std::size_t size = BlockSize(c);
  if (static_cast<std::size_t>(t.spanEnd - t.spanCur) < size) {
    // The rest of the old span (less than one block of this class) goes back for others.
    TheCentral().PutSpan(t.spanCur, t.spanEnd);
    t.spanCur = t.spanEnd = nullptr;
    const std::pair<char*, char*> s = TheCentral().TakeSpan(size);
    t.spanCur = s.first;
    t.spanEnd = s.second;
  }
  void* const block = t.spanCur;
  t.spanCur += size;
  return block;
}

void FreeSlow(ThreadCache& t, std::size_t c, FreeBlock* block) {
  if (t.state == kUnarmed) Arm();
  if (t.state == kDead) {
    block->next = nullptr;
    TheCentral().PutBatch(c, Batch{block, 1});  // lost to reuse when it cannot be taken
    return;
  }
  block->next = t.head[c];
  t.head[c] = block;
  ++t.count[c];
  // Above two batches, one batch goes back, so that blocks freed here reach other threads.
  const std::uint32_t batch = BatchCount(c);
  if (t.count[c] >= 2 * batch) {
    FreeBlock* last = t.head[c];
    for (std::uint32_t i = 1; i < batch; ++i) last = last->next;
    FreeBlock* const rest = last->next;
    last->next = nullptr;
    if (TheCentral().PutBatch(c, Batch{t.head[c], batch})) {
      t.head[c] = rest;
      t.count[c] -= batch;
    } else {
      last->next = rest;  // kept here until a later free succeeds
    }
  }
}

}  // namespace

void* AllocateObjectMemory(std::size_t size) {
  if (size == 0 || size > kMaxPooledObjectSize) return ::operator new(size);
  const std::size_t c = ClassOf(size);
  ThreadCache& t = tCache;
  if (FreeBlock* const block = t.head[c]) {
    t.head[c] = block->next;
    --t.count[c];
    return block;
  }
  return AllocateSlow(t, c);
}

void FreeObjectMemory(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size == 0 || size > kMaxPooledObjectSize) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = ClassOf(size);
  ThreadCache& t = tCache;
  auto* const block = static_cast<FreeBlock*>(p);
  if (t.state == kArmed && t.count[c] + 1 < 2 * BatchCount(c)) {
    block->next = t.head[c];
    t.head[c] = block;
    ++t.count[c];
    return;
  }
  FreeSlow(t, c, block);
}

#else  // !NORV_OBJECT_POOL: every object from the global operator new.

void* AllocateObjectMemory(std::size_t size) { return ::operator new(size); }

void FreeObjectMemory(void* p, std::size_t) noexcept { ::operator delete(p); }

#endif

}  // namespace norv
