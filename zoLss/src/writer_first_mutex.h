#pragma once
// A reader-writer lock under which a waiting writer goes first.
//
// Invariants:
//  (W1) Once a thread waits for the exclusive lock, a new shared locker waits behind it
//       (try_lock_shared fails), so a writer waits only for the shared holds already under way
//       when it asked, however many readers keep coming.
//  (W2) The shared and the exclusive side exclude each other as in std::shared_mutex; the
//       writers queue among themselves.
// (std::shared_mutex on glibc prefers readers: a loop of overlapping readers can keep a
// writer out for seconds.)
//
// Not recursive: a thread holding the lock shared must not take it shared again, since it would
// wait behind a writer that waits for it. Meets the SharedMutex requirements, so it works with
// std::shared_lock and std::unique_lock. Thread-safety: every call from any thread.
#include <pthread.h>

#include "zoUtils/export.h"
#include "zoUtils/thread_annotations.h"

namespace norv {

class NORV_API NORV_THREAD_ANNOTATION(capability("mutex")) WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  // Throw std::system_error where the system refuses (as std::shared_mutex does).
  void lock() NORV_THREAD_ANNOTATION(acquire_capability());
  bool try_lock() NORV_THREAD_ANNOTATION(try_acquire_capability(true));
  void unlock() NORV_THREAD_ANNOTATION(release_capability());
  void lock_shared() NORV_THREAD_ANNOTATION(acquire_shared_capability());
  // False while the lock is held exclusively or a writer waits for it (W1).
  bool try_lock_shared() NORV_THREAD_ANNOTATION(try_acquire_shared_capability(true));
  void unlock_shared() NORV_THREAD_ANNOTATION(release_shared_capability());

 private:
  pthread_rwlock_t rw_;
};

}  // namespace norv
