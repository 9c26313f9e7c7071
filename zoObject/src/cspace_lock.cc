#include "zoObject/cspace_lock.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "cspace_internal.h"
#include "zoUtils/lock_rank.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {

// What other threads may read of a thread that holds or waits for space locks: the space it
// waits for. A space's owner_ is the address of its holder's state. States are never freed (a
// thread that ended while holding a lock leaves a valid address behind); they live in a pool.
struct ThreadLockState {
  std::atomic<CSpace*> waitingFor{nullptr};
};

ThreadLockState* NewThreadLockState() {
  static std::mutex mu;
  static std::deque<ThreadLockState> pool;
  std::lock_guard<std::mutex> lock(mu);
  return &pool.emplace_back();
}

// Set on the thread's first lock call; a plain pointer, so that reading it needs no
// initialisation check.
NORV_HOT_TLS thread_local ThreadLockState* tStateOrNull = nullptr;

ThreadLockState* MyState() {
  ThreadLockState* s = tStateOrNull;
  if (__builtin_expect(s == nullptr, 0)) s = tStateOrNull = NewThreadLockState();
  return s;
}

// Marks the calling thread as waiting for `cs` for a scope.
class WaitingFor {
 public:
  explicit WaitingFor(CSpace* cs) { MyState()->waitingFor.store(cs, std::memory_order_seq_cst); }
  ~WaitingFor() { MyState()->waitingFor.store(nullptr, std::memory_order_seq_cst); }
  WaitingFor(const WaitingFor&) = delete;
  WaitingFor& operator=(const WaitingFor&) = delete;
};

// Held while a thread walks the chain of waits, and taken by Destroy before it frees a space:
// a space reached through another thread's waitingFor may be one that thread waited for in order
// to destroy it. A leaf: nothing is taken under it.
std::mutex& WaitChainMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: spaces may outlive statics
  return *mu;
}

// True when the holder of `cs` waits, directly or through a chain of waiting holders, for a
// space that the calling thread holds. The chain's links are read without the space locks, so
// it may be out of date; a real cycle stays, so callers confirm it after trying again. The
// spaces it reaches stay allocated while it walks (AwaitWaitChainWalks).
bool WaitWouldCloseCycle(CSpace* cs) {
  std::lock_guard<std::mutex> walking(WaitChainMutex());
  const void* me = MyState();
  CSpace* x = cs;
  for (int step = 0; step < 64 && x != nullptr; ++step) {
    const auto* owner = static_cast<const ThreadLockState*>(x->owner_.load());
    if (owner == nullptr) return false;
    if (owner == me) return step > 0;
    x = owner->waitingFor.load();
  }
  return false;
}
// The spaces whose lock this thread holds (counted once however deep).
NORV_HOT_TLS thread_local int tSpacesHeld = 0;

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
  lock_rank::NoteAcquired(kSpaceLockRank, cs);
}

void Reenter(CSpace* cs) {
  ++cs->depth_;
  lock_rank::NoteAcquired(kSpaceLockRank, cs);
}

// Waits until the lock is free (or `abort`), without taking it. With `cycle`, gives up (false,
// and `*cycle` set) when the wait would close a cycle of waits (WaitWouldCloseCycle).
bool WaitUntilFree(CSpace* cs, const std::atomic<bool>* abort, bool* cycle = nullptr) {
  WaitingFor waiting(cs);
  MutexLock lk(cs->lockMu_);
  cs->waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool gaveUp = false;
  while (cs->owner_.load(std::memory_order_seq_cst) != nullptr) {
    if (abort && abort->load()) {
      gaveUp = true;
      break;
    }
    if (cycle == nullptr) {
      cs->lockCv_.Wait(lk);
      continue;
    }
    cs->lockCv_.WaitFor(lk, std::chrono::milliseconds(10));
    if (WaitWouldCloseCycle(cs)) {
      *cycle = true;
      gaveUp = true;
      break;
    }
  }
  cs->waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return !gaveUp;
}
}  // namespace

const LockRank kSpaceLockRank{100, "space lock", true};

const void* ThisThreadToken() { return MyState(); }

void AwaitWaitChainWalks() { std::lock_guard<std::mutex> barrier(WaitChainMutex()); }

void CheckSpace(const CSpace* cs, const char* what) {
  if (cs == nullptr) throw NorvSystemException(xstring(what) + ": null CSpace");
}

bool LockSpace(CSpace* cs, ECSpaceLockMode mode, const std::atomic<bool>* abort) {
  const void* me = ThisThreadToken();
  if (cs->owner_.load(std::memory_order_relaxed) == me) {
    Reenter(cs);
    return true;
  }
  // Checked whether or not this call ends up waiting: an order that can deadlock fails the first
  // time it is taken.
  lock_rank::CheckBeforeWait(kSpaceLockRank, cs);
  if (TryAcquire(cs, me)) {
    TakeOwnership(cs, mode);
    return true;
  }
  WaitingFor waiting(cs);
  MutexLock lk(cs->lockMu_);
  cs->waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool got = false;
  for (;;) {
    if (TryAcquire(cs, me)) {
      got = true;
      break;
    }
    if (abort && abort->load()) break;
    cs->lockCv_.Wait(lk);
  }
  cs->waiters_.fetch_sub(1, std::memory_order_seq_cst);
  if (got) TakeOwnership(cs, mode);
  return got;
}

void WakeLockWaiters(CSpace* cs) {
  MutexLock lk(cs->lockMu_);
  cs->lockCv_.NotifyAll();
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
    Reenter(cs);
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
  lock_rank::NoteReleased(cs);
  if (--cs->depth_ > 0) return;
  --tSpacesHeld;
  cs->unlocking_.fetch_add(1, std::memory_order_seq_cst);
  cs->owner_.store(nullptr, std::memory_order_seq_cst);
  if (cs->waiters_.load(std::memory_order_seq_cst) > 0) {
    MutexLock lk(cs->lockMu_);
    cs->lockCv_.NotifyAll();
  }
  cs->unlocking_.fetch_sub(1, std::memory_order_seq_cst);  // last use of `cs`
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

namespace {

// LockMultipleCSpaces; with `detectCycles`, false when waiting would deadlock (confirmed twice,
// with an attempt to take the locks in between, since the chain is read without locks).
bool LockMultiple(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode, bool detectCycles) {
  CheckMode(mode);
  if (n < 0) throw NorvSystemException("LockMultipleCSpaces: negative count");
  for (ptrdiff_t i = 0; i < n; ++i) {
    if (cs[i] != nullptr) lock_rank::CheckBeforeWait(kSpaceLockRank, cs[i]);
  }
  thread_local std::minstd_rand rng(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  int cyclesSeen = 0;
  for (int attempt = 0;; ++attempt) {
    ptrdiff_t i = 0;
    for (; i < n; ++i) {
      if (cs[i] != nullptr && !TryLock(cs[i], mode)) break;
    }
    if (i == n) return true;
    CSpace* busy = cs[i];
    // Back off: release what this attempt took, in reverse order.
    for (ptrdiff_t j = i - 1; j >= 0; --j) {
      if (cs[j] != nullptr) Unlock(cs[j]);
    }
    bool cycle = false;
    WaitUntilFree(busy, nullptr, detectCycles ? &cycle : nullptr);
    if (cycle) {
      if (++cyclesSeen >= 2) return false;
      continue;
    }
    cyclesSeen = 0;
    if (attempt > 0) {
      // Two multi-lockers with overlapping sets could chase each other: spread them out.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (attempt < 8 ? 50 : 500)));
    }
  }
}

}  // namespace

void LockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode) {
  LockMultiple(cs, n, mode, false);
}

bool LockMultipleCSpacesUnlessDeadlock(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode) {
  return LockMultiple(cs, n, mode, true);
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
