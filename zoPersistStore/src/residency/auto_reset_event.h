#pragma once
// AutoResetEvent: an event that wakes one waiter per Signal. Every operation from any thread.

#include <chrono>

#include "lock_ranks.h"
#include "zoUtils/mutex.h"

namespace norv {

// An event that wakes one waiter per Signal and resets itself when a wait consumes it.
// Thread-safety: every operation from any thread.
class AutoResetEvent {
 public:
  explicit AutoResetEvent(bool initial = false) : signalled_(initial) {}
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Signal() {
    MutexLock lock(mutex_);
    signalled_ = true;
    cv_.NotifyOne();
  }
  void Reset() {
    MutexLock lock(mutex_);
    signalled_ = false;
  }
  // Blocks until signalled, then consumes the signal.
  void Wait() {
    MutexLock lock(mutex_);
    cv_.Wait(lock, [this]() NORV_REQUIRES(mutex_) { return signalled_; });
    signalled_ = false;
  }
  // As Wait, for at most `ms` milliseconds of the steady clock: false when the time ran out.
  bool Wait(unsigned ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(mutex_);
    if (!cv_.WaitUntil(lock, deadline, [this]() NORV_REQUIRES(mutex_) { return signalled_; })) {
      return false;
    }
    signalled_ = false;
    return true;
  }

 private:
  Mutex mutex_{lock_ranks::kEvent};
  bool signalled_ NORV_GUARDED_BY(mutex_);
  CondVar cv_;
};

}  // namespace norv
