#pragma once

#include <condition_variable>
#include <mutex>

namespace norv {

// An event that stays signalled until Reset: every waiter passes while it is set.
// Thread-safety: every operation from any thread.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initial = false) : signalled_(initial) {}
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  // Sets the event and wakes every waiter.
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  // Blocks until the event is set; leaves it set.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

}  // namespace norv
