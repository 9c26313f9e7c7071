#pragma once
// A mutex that the lock annotations understand (clang's thread-safety analysis checks every
// NORV_GUARDED_BY field against it) and that reports its rank to the lock-order checker
// (lock_rank.h) in builds with NORV_LOCK_RANK_CHECKS.
//
//   Mutex mu_{kMyRank};
//   int count_ NORV_GUARDED_BY(mu_);
//   void Add() { MutexLock lock(mu_); ++count_; }
//
// Thread-safety: as std::mutex.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zoUtils/lock_rank.h"
#include "zoUtils/thread_annotations.h"

namespace norv {

class NORV_CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex(const LockRank& rank) : rank_(rank) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NORV_ACQUIRE() {
    lock_rank::CheckBeforeWait(rank_, this);
    mu_.lock();
    lock_rank::NoteAcquired(rank_, this);
  }
  void unlock() NORV_RELEASE() {
    lock_rank::NoteReleased(this);
    mu_.unlock();
  }
  bool try_lock() NORV_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    lock_rank::NoteAcquired(rank_, this);
    return true;
  }
  // For the analysis, where a caller's lock cannot be seen (a callback run under the mutex).
  void AssertHeld() const NORV_ASSERT_CAPABILITY(this) {}
  const LockRank& Rank() const { return rank_; }

 private:
  friend class MutexLock;
  const LockRank& rank_;
  std::mutex mu_;
};

// Holds a Mutex for a scope; Wait waits on a condition variable, releasing the mutex meanwhile.
class NORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NORV_ACQUIRE(mu) : mu_(mu), lock_(mu.mu_, std::defer_lock) {
    lock_rank::CheckBeforeWait(mu_.rank_, &mu_);
    lock_.lock();
    lock_rank::NoteAcquired(mu_.rank_, &mu_);
  }
  ~MutexLock() NORV_RELEASE() {
    lock_rank::NoteReleased(&mu_);
    lock_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits until `done()` holds; the mutex is released while waiting. `done` runs under it.
  // (Not analysed: `done` requires the mutex, which the analysis cannot see held here.)
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred done) NORV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      lock_rank::NoteReleased(&mu_);
      cv.wait(lock_);
      lock_rank::NoteAcquired(mu_.rank_, &mu_);
    }
  }
  // As Wait, until `deadline` at the latest: the last value of `done()`.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred done) NORV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      lock_rank::NoteReleased(&mu_);
      const std::cv_status status = cv.wait_until(lock_, deadline);
      lock_rank::NoteAcquired(mu_.rank_, &mu_);
      if (status == std::cv_status::timeout) return done();
    }
    return true;
  }

 private:
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace norv
