#pragma once

#include "lock_ranks.h"
#include "zoUtils/mutex.h"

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
    MutexLock lock(mutex_);
    signalled_ = true;
    cv_.NotifyAll();
  }
  void Reset() {
    MutexLock lock(mutex_);
    signalled_ = false;
  }
  // Blocks until the event is set; leaves it set.
  void Wait() {
    MutexLock lock(mutex_);
    cv_.Wait(lock, [this]() NORV_REQUIRES(mutex_) { return signalled_; });
  }

 private:
  Mutex mutex_{lock_ranks::kEvent};
  CondVar cv_;
  bool signalled_ NORV_GUARDED_BY(mutex_);
};

}  // namespace norv
