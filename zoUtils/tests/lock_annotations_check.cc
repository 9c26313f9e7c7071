// Compiled by clang with -Wthread-safety -Werror (zoUtils/CMakeLists.txt), once per NORV_CASE:
// case 0 uses the locks of zoUtils/mutex.h as the libraries do and must compile; every other case
// is one misuse that the analysis must refuse. They fail together if the annotation macros
// expand to nothing or a scoped lock stops telling the analysis what it holds.
#include <chrono>

#include "zoUtils/mutex.h"

namespace norv {

class Guarded {
 public:
  void Locked() NORV_REQUIRES(mu_) { ++x_; }
  void Unlocked() NORV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++x_;
  }

#if NORV_CASE == 0
  int Use() {
    Unlocked();
    MutexLock lock(mu_);
    Locked();
    while (x_ == 0) cv_.Wait(lock);
    cv_.WaitFor(lock, std::chrono::milliseconds(1));
    cv_.WaitUntil(lock, std::chrono::steady_clock::now());
    lock.Unlock();
    cv_.NotifyAll();
    lock.Lock();
    return x_;
  }
  int Read() {
    ReaderLock lock(smu_);
    return y_;
  }
  void Write() {
    WriterLock lock(smu_);
    ++y_;
  }
#elif NORV_CASE == 1
  void WriteWithoutLock() { ++x_; }
#elif NORV_CASE == 2
  void WriteUnderReaderLock() {
    ReaderLock lock(smu_);
    ++y_;
  }
#elif NORV_CASE == 3
  int ReadAfterUnlock() {
    MutexLock lock(mu_);
    lock.Unlock();
    return x_;
  }
#elif NORV_CASE == 4
  void CallLockedWithoutLock() { Locked(); }
#elif NORV_CASE == 5
  void CallUnlockedUnderLock() {
    MutexLock lock(mu_);
    Unlocked();
  }
#elif NORV_CASE == 6
  int ReadSharedWithoutLock() { return y_; }
#endif

 private:
  Mutex mu_;
  CondVar cv_;
  int x_ NORV_GUARDED_BY(mu_) = 0;
  SharedMutex smu_;
  int y_ NORV_GUARDED_BY(smu_) = 0;
};

}  // namespace norv
