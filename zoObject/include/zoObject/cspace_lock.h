#pragma once

#include <cstddef>

#include "zoUtils/export.h"
#include "zoUtils/lock_rank.h"

namespace norv {

class CSpace;

// Lock modes of a space. Every mode excludes every other thread; the mode is recorded for
// the holder (GetCSpaceLockMode) but does not change what the lock admits.
enum ECSpaceLockMode : int {
  CSLM_READ = 0,         // reading
  CSLM_WRITE = 1,        // exclusive writing: every change the persistence library makes
  CSLM_TRANSACTION = 2,  // a transaction of the runtime (BeginTransaction)
  CSLM_COLLECT = 3,      // runtime-internal work such as a collection
};
inline constexpr int kNumCSpaceLockModes = 4;

// The rank of every space lock in the lock-order checker (lock_rank.h): a thread may hold
// several, and must not wait for one while it holds a lock of a higher rank (every mutex of the
// persistence library ranks above the space locks).
NORV_API extern const LockRank kSpaceLockRank;

// Takes the space's lock. Re-entrant: a thread holding it takes it again at once, and must
// Unlock as often as it locked. Throws NorvSystemException for a mode outside
// ECSpaceLockMode or a null space.
NORV_API void Lock(CSpace* cs, ECSpaceLockMode mode);
// As Lock, without waiting: false when another thread holds the lock.
NORV_API bool TryLock(CSpace* cs, ECSpaceLockMode mode);
// Releases one level of the lock. Throws NorvSystemException when the thread does not hold it.
NORV_API void Unlock(CSpace* cs);
// True when the calling thread holds the lock.
NORV_API bool IsLockedByThisThread(CSpace* cs);
// The number of spaces whose lock the calling thread holds (each counted once).
NORV_API int GetNumCSpacesLockedByThisThread();
// The mode of the holder's outermost Lock; the calling thread must hold the lock.
NORV_API ECSpaceLockMode GetCSpaceLockMode(CSpace* cs);

// Locks `n` spaces all or nothing: it tries each in turn and, when one is held by another
// thread, releases those it took in this attempt, waits (holding none of them) until that one
// is free, and starts again with a short random back-off. So it cannot deadlock against threads
// that take the same locks one at a time. Null entries are skipped; a space listed twice is
// locked twice. Locks that the caller held before the call stay held while it waits.
NORV_API void LockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode);
// As LockMultipleCSpaces, except that it gives up (false, holding none of the `n` locks it took)
// when waiting would deadlock: the holder of a space it waits for waits, directly or through
// other waiting holders, for a space the calling thread held before the call. Only such a caller
// can close a cycle; one that holds no space lock never gives up.
NORV_API bool LockMultipleCSpacesUnlessDeadlock(CSpace* const* cs, ptrdiff_t n,
                                                ECSpaceLockMode mode);
// As LockMultipleCSpaces without waiting: takes all `n` locks, or none and returns false when
// another thread holds one of them.
NORV_API bool TryLockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n, ECSpaceLockMode mode);
// Unlocks each of the `n` spaces once (null entries skipped).
NORV_API void UnlockMultipleCSpaces(CSpace* const* cs, ptrdiff_t n);

// Holds a space's lock for a scope.
class ScopedCSpaceLock {
 public:
  ScopedCSpaceLock(CSpace* cs, ECSpaceLockMode mode) : cs_(cs) { Lock(cs_, mode); }
  ~ScopedCSpaceLock() { Unlock(cs_); }
  ScopedCSpaceLock(const ScopedCSpaceLock&) = delete;
  ScopedCSpaceLock& operator=(const ScopedCSpaceLock&) = delete;

 private:
  CSpace* const cs_;
};

}  // namespace norv
