#pragma once
// A reader-writer lock under which a waiting writer goes first, and whose waits are short spins
// before they sleep.
//
// Invariants:
//  (W1) Once a thread waits for the exclusive lock, a new shared locker waits behind it
//       (try_lock_shared fails), so a writer waits only for the shared holds already under way
//       when it asked, however many readers keep coming.
//  (W2) The shared and the exclusive side exclude each other as in std::shared_mutex; the
//       writers queue among themselves.
//  (W3) A waiter spins for a few microseconds before it sleeps (it never yields), and
//       sleeps only while the condition it waits for still holds (no lost wake-up: the sleeper
//       announces itself before its last look, the releaser looks for sleepers after its
//       release).
//  (W4) A shared hold is counted in the reader slot of its thread (one cache line per slot,
//       a thread's slot fixed for its life), never in a word all readers write: readers on
//       different cores do not pull one line back and forth, so a lookup under the lock stays
//       as short as its own work. The writer announces itself in one word, then waits for
//       every slot to drain; a reader counts itself, then looks at that word (both sequentially
//       consistent, so at least one of them sees the other), and backs out if a writer is there.
// Why (W3): the holds this lock guards last well under a microsecond (an index lookup, the
// index updates of one commit). A reader that slept behind a writer for each commit would be
// woken each time as a fresh sleeper, which the scheduler favours: on a machine with fewer
// cores than busy threads the woken readers preempt the committer right after its unlock. A
// waiter that yielded instead would go to the back of the run queue, behind the readers.
// Why (W4): with more busy threads than cores a reader is often preempted inside its hold, and
// the writer then waits until it runs again; every nanosecond a hold lasts is a chance of that.
// A shared count word made each hold several contended cache-line transfers long.
// (std::shared_mutex on glibc prefers readers: a loop of overlapping readers can keep a
// writer out for seconds.)
//
// Not recursive: a thread holding the lock shared must not take it shared again, since it would
// wait behind a writer that waits for it. Meets the SharedMutex requirements, so it works with
// std::shared_lock and std::unique_lock. Thread-safety: every call from any thread. lock() and
// lock_shared() do not throw; try_lock() does not either.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zoUtils/export.h"
#include "zoUtils/thread_annotations.h"

namespace norv {

class NORV_API NORV_THREAD_ANNOTATION(capability("mutex")) WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() NORV_THREAD_ANNOTATION(acquire_capability());
  bool try_lock() NORV_THREAD_ANNOTATION(try_acquire_capability(true));
  void unlock() NORV_THREAD_ANNOTATION(release_capability());
  void lock_shared() NORV_THREAD_ANNOTATION(acquire_shared_capability());
  // False while the lock is held exclusively or a writer waits for it (W1).
  bool try_lock_shared() NORV_THREAD_ANNOTATION(try_acquire_shared_capability(true));
  void unlock_shared() NORV_THREAD_ANNOTATION(release_shared_capability());

 private:
  // One reader count per cache line (W4).
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  void WaitWhileWriter();  // a reader's wait for writer_ to clear (W3)
  void WaitForReaders();   // the writer's wait for every slot to drain (W3)
  bool Drained() const;    // every slot is empty
  // A reader leaving its slot: wakes a writer that waits for the slots to drain.
  void LeaveSlot(Slot& slot);
  Slot& MySlot() const;

  std::mutex writers_;  // held by the writer from lock() to unlock() (W2)
  // Non-zero while a writer holds the lock or waits for it (W1).
  std::atomic<std::uint32_t> writer_{0};
  const std::uint32_t slotMask_;  // number of slots - 1 (a power of two)
  const std::unique_ptr<Slot[]> slots_;
  // Sleep words (futex words on Linux): bumped by the writer's unlock for sleeping readers, and
  // by a slot drained under a waiting writer.
  std::atomic<std::uint32_t> readerGate_{0};
  std::atomic<std::uint32_t> writerGate_{0};
  std::atomic<std::uint32_t> sleepingReaders_{0};
  std::atomic<std::uint32_t> writerSleeps_{0};
};

}  // namespace norv
