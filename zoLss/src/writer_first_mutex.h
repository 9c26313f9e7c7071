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
// Why (W3): the holds this lock guards last well under a microsecond (an index lookup, the
// index updates of one commit). A reader that slept behind a writer for each commit would be
// woken each time as a fresh sleeper, which the scheduler favours: on a machine with fewer
// cores than busy threads the woken readers preempt the committer right after its unlock. A
// waiter that yielded instead would go to the back of the run queue, behind the readers.
// (std::shared_mutex on glibc prefers readers: a loop of overlapping readers can keep a
// writer out for seconds.)
//
// Not recursive: a thread holding the lock shared must not take it shared again, since it would
// wait behind a writer that waits for it. Meets the SharedMutex requirements, so it works with
// std::shared_lock and std::unique_lock. Thread-safety: every call from any thread. lock() and
// lock_shared() do not throw; try_lock() does not either.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "zoUtils/export.h"
#include "zoUtils/thread_annotations.h"

namespace norv {

class NORV_API NORV_THREAD_ANNOTATION(capability("mutex")) WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() = default;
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
  // state_: the number of shared holders, and kWriter while a writer holds or waits (W1).
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kReaderMask = kWriter - 1;

  void WaitWhileWriter();  // a reader's wait for kWriter to clear (W3)
  void WaitForReaders();   // the writer's wait for the shared holders to leave (W3)

  std::mutex writers_;  // held by the writer from lock() to unlock() (W2)
  std::atomic<std::uint32_t> state_{0};
  // Sleep words (futex words on Linux): bumped by the writer's unlock for sleeping readers, and
  // by the last shared holder leaving under a waiting writer.
  std::atomic<std::uint32_t> readerGate_{0};
  std::atomic<std::uint32_t> writerGate_{0};
  std::atomic<std::uint32_t> sleepingReaders_{0};
  std::atomic<std::uint32_t> writerSleeps_{0};
};

}  // namespace norv
