#pragma once
// Mutexes whose locking clang's lock analysis follows (thread_annotations.h, -Wthread-safety):
// Mutex and SharedMutex wrap the standard ones; MutexLock, WriterLock and ReaderLock hold them for
// a scope; CondVar waits with a MutexLock. Mutex and SharedMutex keep the standard member names
// (lock, unlock, try_lock, lock_shared, ...), so the standard lock types also work with them, but
// only these scoped locks tell the analysis what is held.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "zoUtils/thread_annotations.h"

namespace norv {

class NORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NORV_ACQUIRE() { mu_.lock(); }
  void unlock() NORV_RELEASE() { mu_.unlock(); }
  bool try_lock() NORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of it and take it again
// in between (the destructor unlocks only if it is held).
class NORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NORV_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() NORV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NORV_RELEASE() { lock_.unlock(); }
  void Lock() NORV_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held by a MutexLock. A wait lets go of the mutex and holds it
// again when it returns, so for the analysis the mutex stays held across it; waits may wake
// spuriously: callers loop on their condition.
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  // False when `timeout` passed first.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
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

// Holds a SharedMutex exclusively for a scope.
class NORV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) NORV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() NORV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for a scope.
class NORV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) NORV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() NORV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace norv
