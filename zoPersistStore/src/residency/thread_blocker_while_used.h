#pragma once
// ThreadBlockerWhileUsed: a use count a thread can wait on to reach zero. Every operation from
// any thread.

#include "lock_ranks.h"
#include "zoUtils/mutex.h"

namespace norv {

// A use count that a thread can wait to reach zero (the resident object table counts its live
// asynchronous-bind nodes with it, and its Close waits for them).
// Thread-safety: every operation from any thread.
class ThreadBlockerWhileUsed {
 public:
  explicit ThreadBlockerWhileUsed(int count = 0) : count_(count) {}
  ThreadBlockerWhileUsed(const ThreadBlockerWhileUsed&) = delete;
  ThreadBlockerWhileUsed& operator=(const ThreadBlockerWhileUsed&) = delete;

  ThreadBlockerWhileUsed& operator++() {
    MutexLock lock(mutex_);
    ++count_;
    return *this;
  }
  // Wakes the waiters when the count drops from 1 to 0.
  ThreadBlockerWhileUsed& operator--() {
    MutexLock lock(mutex_);
    if (--count_ == 0) cv_.NotifyAll();
    return *this;
  }
  // Blocks until the count is 0.
  void Wait() {
    MutexLock lock(mutex_);
    cv_.Wait(lock, [this]() NORV_REQUIRES(mutex_) { return count_ == 0; });
  }
  int GetCount() {
    MutexLock lock(mutex_);
    return count_;
  }

 private:
  Mutex mutex_{lock_ranks::kEvent};
  CondVar cv_;
  int count_ NORV_GUARDED_BY(mutex_);
};

}  // namespace norv
