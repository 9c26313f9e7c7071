#pragma once
// Mutexes whose locking clang's lock analysis follows (thread_annotations.h, -Wthread-safety):
// Mutex and SharedMutex wrap the standard ones; MutexLock, WriterLock and ReaderLock hold them for
// a scope; CondVar waits with a MutexLock. Mutex and SharedMutex keep the standard member names
// (lock, unlock, try_lock, lock_shared, ...), so the standard lock types also work with them, but
// only these scoped locks tell the analysis what is held.
//
// A Mutex constructed with a rank also reports to the lock-order checker (lock_rank.h) in builds
// with NORV_LOCK_RANK_CHECKS: waiting for it while holding a lock of a higher rank ends the
// process with both names. A Mutex without a rank is not checked.
//
//   Mutex mu_{kMyRank};
//   int count_ NORV_GUARDED_BY(mu_);
//   void Add() { MutexLock lock(mu_); ++count_; }
//
// Thread-safety: as the standard mutexes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "zoUtils/lock_rank.h"
#include "zoUtils/thread_annotations.h"

namespace norv {

class NORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(const LockRank& rank) : rank_(&rank) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NORV_ACQUIRE() {
    BeforeWait();
    mu_.lock();
    Acquired();
  }
  void unlock() NORV_RELEASE() {
    Released();
    mu_.unlock();
  }
  bool try_lock() NORV_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    Acquired();
    return true;
  }
  // Null for a mutex without rank.
  const LockRank* Rank() const { return rank_; }

 private:
  friend class MutexLock;
  friend class CondVar;
  void BeforeWait() const {
    if (rank_ != nullptr) lock_rank::CheckBeforeWait(*rank_, this);
  }
  void Acquired() const {
    if (rank_ != nullptr) lock_rank::NoteAcquired(*rank_, this);
  }
  void Released() const {
    if (rank_ != nullptr) lock_rank::NoteReleased(this);
  }

  const LockRank* rank_ = nullptr;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of it and take it again
// in between (the destructor unlocks only if it is held).
class NORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NORV_ACQUIRE(mu) : mu_(mu), lock_(mu.mu_, std::defer_lock) {
    Lock();
  }
  ~MutexLock() NORV_RELEASE() {
    if (lock_.owns_lock()) mu_.Released();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NORV_RELEASE() {
    mu_.Released();
    lock_.unlock();
  }
  void Lock() NORV_ACQUIRE() {
    mu_.BeforeWait();
    lock_.lock();
    mu_.Acquired();
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held by a MutexLock. A wait lets go of the mutex and holds it
// again when it returns, so for the analysis the mutex stays held across it; waits may wake
// spuriously: callers loop on their condition, or pass it as `done` (which runs under the mutex).
class CondVar {
 public:
  void Wait(MutexLock& lock) {
    lock.mu_.Released();
    cv_.wait(lock.lock_);
    lock.mu_.Acquired();
  }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    lock.mu_.Released();
    const bool woken = cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    lock.mu_.Acquired();
    return woken;
  }
  // False when `timeout` passed first.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout);
  }
  // Waits until `done()` holds. (Not analysed: `done` requires the mutex, which the analysis
  // cannot see held inside this template; the caller's lambda carries NORV_REQUIRES.)
  template <class Pred>
  void Wait(MutexLock& lock, Pred done) NORV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(lock);
  }
  // As Wait until `deadline` at the latest: the last value of `done()`.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred done) NORV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (!WaitUntil(lock, deadline)) return done();
    }
    return true;
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class NORV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() NORV_ACQUIRE() { mu_.lock(); }
  void unlock() NORV_RELEASE() { mu_.unlock(); }
  bool try_lock() NORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() NORV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() NORV_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() NORV_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a shared mutex (SharedMutex, or any type with the same annotated members) exclusively
// for a scope.
template <class M>
class NORV_SCOPED_CAPABILITY BasicWriterLock {
 public:
  explicit BasicWriterLock(M& mu) NORV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicWriterLock() NORV_RELEASE() { mu_.unlock(); }
  BasicWriterLock(const BasicWriterLock&) = delete;
  BasicWriterLock& operator=(const BasicWriterLock&) = delete;

 private:
  M& mu_;
};

// Holds a shared mutex shared for a scope.
template <class M>
class NORV_SCOPED_CAPABILITY BasicReaderLock {
 public:
  explicit BasicReaderLock(M& mu) NORV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~BasicReaderLock() NORV_RELEASE() { mu_.unlock_shared(); }
  BasicReaderLock(const BasicReaderLock&) = delete;
  BasicReaderLock& operator=(const BasicReaderLock&) = delete;

 private:
  M& mu_;
};

using WriterLock = BasicWriterLock<SharedMutex>;
using ReaderLock = BasicReaderLock<SharedMutex>;

}  // namespace norv
