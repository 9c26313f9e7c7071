#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norv {

// An event that wakes one waiter per Signal and resets itself when a wait consumes it.
// Thread-safety: every operation from any thread.
class AutoResetEvent {
 public:
  explicit AutoResetEvent(bool initial = false) : signalled_(initial) {}
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    cv_.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  // Blocks until signalled, then consumes the signal.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
  }
  // As Wait, for at most `ms` milliseconds of the steady clock: false when the time ran out.
  bool Wait(unsigned ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
  }

 private:
  bool signalled_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace norv
