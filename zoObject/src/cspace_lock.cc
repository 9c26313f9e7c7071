#include "zoObject/cspace_lock.h"

#include <chrono>
#include <random>
#include <thread>

#include "cspace_internal.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {
thread_local char tThreadToken;
// The spaces whose lock this thread holds (counted once however deep).
thread_local int tSpacesHeld = 0;

void CheckMode(ECSpaceLockMode mode) {
  if (static_cast<int>(mode) < 0 || static_cast<int>(mode) >= kNumCSpaceLockModes) {
    throw NorvSystemException("Lock: invalid CSpace lock mode " +
                              std::to_string(static_cast<int>(mode)));
  }
}

bool TryAcquire(CSpace* cs, const void* me) {
  const void* expected = nullptr;
  return cs->owner_.compare_exchange_strong(expected, me, std::memory_order_seq_cst);
}

void TakeOwnership(CSpace* cs, ECSpaceLockMode mode) {
  cs->depth_ = 1;
  cs->mode_ = mode;
  ++tSpacesHeld;
}

// Waits until the lock is free (or `abort`), without taking it.
bool WaitUntilFree(CSpace* cs, const std::atomic<bool>* abort) {
  std::unique_lock<std::mutex> lk(cs->lockMu_);
  cs->waiters_.fetch_add(1, std::memory_order_seq_cst);
  while (cs->owner_.load(std::memory_order_seq_cst) != nullptr) {
    if (abort && abort->load()) break;
    cs->lockCv_.wait(lk);
  }
  cs->waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return !(abort && abort->load());
}
}  // namespace

const void* ThisThreadToken() { return &tThreadToken; }

void CheckSpace(const CSpace* cs, const char* what) {
  if (cs == nullptr) throw NorvSystemException(xstring(what) + ": null CSpace");
}

bool LockSpace(CSpace* cs, ECSpaceLockMode mode, const std::atomic<bool>* abort) {
  const void* me = ThisThreadToken();
  if (cs->owner_.load(std::memory_order_relaxed) == me) {
    ++cs->depth_;
    return true;
  }
  if (TryAcquire(cs, me)) {
    TakeOwnership(cs, mode);
    return true;
  }
  std::unique_lock<std::mutex> lk(cs->lockMu_);
  cs->waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool got = false;
  for (;;) {
    if (TryAcquire(cs, me)) {
      got = true;
      break;
    }
    if (abort && abort->load()) break;
    cs->lockCv_.wait(lk);
  }
  cs->waiters_.fetch_sub(1, std::memory_order_seq_cst);
  if (got) TakeOwnership(cs, mode);
  return got;
}

void WakeLockWaiters(CSpace* cs) {
  std::lock_guard<std::mutex> lk(cs->lockMu_);
  cs->lockCv_.notify_all();
}

void Lock(CSpace* cs, ECSpaceLockMode mode) {
  CheckSpace(cs, "Lock");
  CheckMode(mode);
  LockSpace(cs, mode, nullptr);
}

bool TryLock(CSpace* cs, ECSpaceLockMode mode) {
  CheckSpace(cs, "TryLock");
  CheckMode(mode);
  const void* me = ThisThreadToken();
  if (cs->owner_.load(std::memory_order_relaxed) == me) {
    ++cs->depth_;
    return true;
  }
  if (!TryAcquire(cs, me)) return false;
  TakeOwnership(cs, mode);
  return true;
}

void Unlock(CSpace* cs) {
  CheckSpace(cs, "Unlock");
  if (!cs->HeldByThisThread()) {
    throw NorvSystemException("Unlock: the calling thread does not hold the CSpace lock");
  }
  if (--cs->depth_ > 0) return;
  --tSpacesHeld;
  cs->owner_.store(nullptr, std::memory_order_seq_cst);
  if (cs->waiters_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> lk(cs->lockMu_);
    cs->lockCv_.notify_all();
  }
}

int GetNumCSpacesLockedByThisThread() { return tSpacesHeld; }

bool IsLockedByThisThread(CSpace* cs) { return cs != nullptr && cs->HeldByThisThread(); }

ECSpaceLockMode GetCSpaceLockMode(CSpace* cs) {
  CheckSpace(cs, "GetCSpaceLockMode");
  if (!cs->HeldByThisThread()) {
    throw NorvSystemException("GetCSpaceLockMode: the calling thread does not hold the lock");
  }
  return cs->mode_;
}

void LockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode) {
  CheckMode(mode);
  if (n < 0) throw NorvSystemException("LockMultipleCSpaces: negative count");
  thread_local std::minstd_rand rng(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  for (int attempt = 0;; ++attempt) {
    ptrdiff_t i = 0;
    for (; i < n; ++i) {
      if (cs[i] != nullptr && !TryLock(cs[i], mode)) break;
    }
    if (i == n) return;
    CSpace* busy = cs[i];
    // Back off: release what this attempt took, in reverse order.
    for (ptrdiff_t j = i - 1; j >= 0; --j) {
      if (cs[j] != nullptr) Unlock(cs[j]);
    }
    WaitUntilFree(busy, nullptr);
    if (attempt > 0) {
      // Two multi-lockers with overlapping sets could chase each other: spread them out.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (attempt < 8 ? 50 : 500)));
    }
  }
}

bool TryLockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode) {
  CheckMode(mode);
  if (n < 0) throw NorvSystemException("TryLockMultipleCSpaces: negative count");
  for (ptrdiff_t i = 0; i < n; ++i) {
    if (cs[i] == nullptr || TryLock(cs[i], mode)) continue;
    for (ptrdiff_t j = i - 1; j >= 0; --j) {
      if (cs[j] != nullptr) Unlock(cs[j]);
    }
    return false;
  }
  return true;
}

void UnlockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n) {
  for (ptrdiff_t i = n - 1; i >= 0; --i) {
    if (cs[i] != nullptr) Unlock(cs[i]);
  }
}

}  // namespace norv
