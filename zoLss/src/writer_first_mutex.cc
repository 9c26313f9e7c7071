#include "writer_first_mutex.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <thread>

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

// Slots for a lock: twice the cores (so that threads seldom share one), between 4 and 64.
std::uint32_t NumSlots() {
  static const std::uint32_t n = [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::uint32_t k = 4;
    while (k < 2 * cores && k < 64) k *= 2;
    return k;
  }();
  return n;
}

// The calling thread's number, given on its first shared lock: threads started one after the
// other get adjacent slots. Constant-initialised and initial-exec, so that finding it is one
// load from the thread's block, not a call into the dynamic loader (a read takes two locks,
// each twice).
NORV_HOT_TLS thread_local std::uint32_t tlsThreadNumber = 0;

std::uint32_t ThreadNumber() {
  std::uint32_t n = tlsThreadNumber;
  if (n == 0) {
    static std::atomic<std::uint32_t> next{0};
    n = tlsThreadNumber = next.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return n;
}

}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex()
    : slotMask_(NumSlots() - 1), slots_(new Slot[NumSlots()]) {}

WriterFirstSharedMutex::Slot& WriterFirstSharedMutex::MySlot() const {
  return slots_[ThreadNumber() & slotMask_];
}

bool WriterFirstSharedMutex::Drained() const {
  for (std::uint32_t i = 0; i <= slotMask_; ++i) {
    if (slots_[i].readers.load() != 0) return false;
  }
  return true;
}

void WriterFirstSharedMutex::lock() {
  writers_.lock();
  writer_.store(1);  // seq_cst: before the look at the slots (W4)
  if (!Drained()) WaitForReaders();
}

bool WriterFirstSharedMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  writer_.store(1);
  if (Drained()) return true;
  unlock();  // readers that backed out meanwhile wait for writer_ to clear
  return false;
}

void WriterFirstSharedMutex::unlock() {
  writer_.store(0);
  readerGate_.fetch_add(1);
  if (sleepingReaders_.load() != 0) WakeAll(readerGate_);
  writers_.unlock();
}

void WriterFirstSharedMutex::lock_shared() {
  while (!try_lock_shared()) WaitWhileWriter();
}

bool WriterFirstSharedMutex::try_lock_shared() {
  Slot& slot = MySlot();
  slot.readers.fetch_add(1);  // seq_cst: before the look at writer_ (W4)
  if (writer_.load() == 0) return true;
  LeaveSlot(slot);
  return false;
}

void WriterFirstSharedMutex::unlock_shared() { LeaveSlot(MySlot()); }

void WriterFirstSharedMutex::LeaveSlot(Slot& slot) {
  // A slot drained under a waiting writer lets it look again (seq_cst pairs with the writer's
  // announcement in WaitForReaders).
  if (slot.readers.fetch_sub(1) == 1 && writer_.load() != 0) {
    writerGate_.fetch_add(1);
    if (writerSleeps_.load() != 0) WakeAll(writerGate_);
  }
}

void WriterFirstSharedMutex::WaitWhileWriter() {
  auto clear = [this] { return writer_.load(std::memory_order_relaxed) == 0; };
  if (SpinUntil(clear)) return;
  sleepingReaders_.fetch_add(1);
  for (;;) {
    const std::uint32_t seen = readerGate_.load();
    if (writer_.load() == 0) break;
    SleepOn(readerGate_, seen);
  }
  sleepingReaders_.fetch_sub(1);
}

void WriterFirstSharedMutex::WaitForReaders() {
  if (SpinUntil([this] { return Drained(); })) return;
  writerSleeps_.store(1);
  for (;;) {
    const std::uint32_t seen = writerGate_.load();
    if (Drained()) break;
    SleepOn(writerGate_, seen);
  }
  writerSleeps_.store(0);
}

}  // namespace norv
