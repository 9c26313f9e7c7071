#pragma once

#include <condition_variable>
#include <mutex>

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
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    return *this;
  }
  // Wakes the waiters when the count drops from 1 to 0.
  ThreadBlockerWhileUsed& operator--() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) cv_.notify_all();
    return *this;
  }
  // Blocks until the count is 0.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  int GetCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

}  // namespace norv
