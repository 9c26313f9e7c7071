#include "writer_first_mutex.h"

#include <sched.h>

#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace norv {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the sleep words are used as 32-bit futex words");

// A few microseconds of spinning: longer than the holds of this lock while its holder runs.
// No yield after it: a yielding committer goes to the back of the run queue behind the
// readers, which on a machine with fewer cores than busy threads cost it far more than a
// sleep that the releaser ends.
constexpr int kSpins = 128;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while `*word` equals `seen` (or returns at once when it does not, or on a signal).
void SleepOn(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
#else
  if (word.load() == seen) sched_yield();
#endif
}

void WakeAll(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
#else
  (void)word;
#endif
}

// Spins until `done()`; false when it still is not, and the caller is to sleep.
template <class Done>
bool SpinUntil(Done done) {
  for (int i = 0; i < kSpins; ++i) {
    if (done()) return true;
    CpuRelax();
  }
  return done();
}

}  // namespace

void WriterFirstSharedMutex::lock() {
  writers_.lock();
  if ((state_.fetch_or(kWriter) & kReaderMask) != 0) WaitForReaders();
}

bool WriterFirstSharedMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  std::uint32_t idle = 0;
  if (state_.compare_exchange_strong(idle, kWriter)) return true;
  writers_.unlock();
  return false;
}

void WriterFirstSharedMutex::unlock() {
  state_.fetch_and(~kWriter);
  readerGate_.fetch_add(1);
  if (sleepingReaders_.load() != 0) WakeAll(readerGate_);
  writers_.unlock();
}

void WriterFirstSharedMutex::lock_shared() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    WaitWhileWriter();
  }
}

bool WriterFirstSharedMutex::try_lock_shared() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  while ((s & kWriter) == 0) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void WriterFirstSharedMutex::unlock_shared() {
  // The last holder leaving under a waiting writer lets it in (seq_cst pairs with the writer's
  // announcement in WaitForReaders).
  if (state_.fetch_sub(1) - 1 == kWriter) {
    writerGate_.fetch_add(1);
    if (writerSleeps_.load() != 0) WakeAll(writerGate_);
  }
}

void WriterFirstSharedMutex::WaitWhileWriter() {
  auto clear = [this] { return (state_.load(std::memory_order_relaxed) & kWriter) == 0; };
  if (SpinUntil(clear)) return;
  sleepingReaders_.fetch_add(1);
  for (;;) {
    const std::uint32_t seen = readerGate_.load();
    if ((state_.load() & kWriter) == 0) break;
    SleepOn(readerGate_, seen);
  }
  sleepingReaders_.fetch_sub(1);
}

void WriterFirstSharedMutex::WaitForReaders() {
  auto drained = [this] { return (state_.load(std::memory_order_acquire) & kReaderMask) == 0; };
  if (SpinUntil(drained)) return;
  writerSleeps_.store(1);
  for (;;) {
    const std::uint32_t seen = writerGate_.load();
    if ((state_.load() & kReaderMask) == 0) break;
    SleepOn(writerGate_, seen);
  }
  writerSleeps_.store(0);
}

}  // namespace norv
