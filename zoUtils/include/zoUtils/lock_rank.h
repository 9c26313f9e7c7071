#pragma once
// Lock ranks: the order in which a thread may take the locks of the repository, checked at run
// time in builds without NDEBUG (Debug, and so the sanitizer builds). Every lock that takes part
// has a rank from the table of its library's README; a thread may only wait for a lock whose rank
// is higher than that of every lock it holds (or equal, for ranks that allow several locks at
// once, such as the space locks). Taking a lock out of order ends the process at once with both
// locks' names and every lock the thread holds, so a wrong order fails the first test that takes
// it, not the run where the timing is unlucky.
//
// A lock taken without waiting (a successful try-lock) is recorded but not checked: it cannot
// close a cycle. Re-taking a lock the thread holds (a re-entrant lock) is counted, not checked.
//
// Thread-safety: every function from any thread; the state is the calling thread's own.

#include <cstddef>

#include "zoUtils/export.h"

#if !defined(NDEBUG)
#define NORV_LOCK_RANK_CHECKS 1
#else
#define NORV_LOCK_RANK_CHECKS 0
#endif

namespace norv {

// A rank and the name reports give a lock of it. Static: the checker keeps pointers to them.
struct LockRank {
  int rank;
  const char* name;
  bool several = false;  // a thread may hold several locks of this rank at once
};

namespace lock_rank {

// The calling thread is about to wait for `lock`: ends the process (or calls the handler set for
// tests) when it holds a lock of a higher rank, or one of the same rank that does not allow
// several. Nothing when it holds `lock` already.
NORV_API void BeforeWait(const LockRank& rank, const void* lock);
// The calling thread now holds `lock` (once more, when it held it already).
NORV_API void Acquired(const LockRank& rank, const void* lock);
// The calling thread released `lock` once.
NORV_API void Released(const void* lock);
// Whether the calling thread holds a lock of a rank higher than `rank`.
NORV_API bool HoldsLockAbove(int rank);
// The locks the calling thread holds, oldest first, as "name (rank r)" separated by ", ".
NORV_API const char* DescribeHeld(char* buffer, std::size_t size);

// Tests: called with the report instead of ending the process; null restores the default.
using ViolationHandler = void (*)(const char* report);
NORV_API void SetViolationHandlerForTest(ViolationHandler handler);

// The checks of a build with NORV_LOCK_RANK_CHECKS; nothing otherwise.
inline void CheckBeforeWait([[maybe_unused]] const LockRank& rank,
                            [[maybe_unused]] const void* lock) {
#if NORV_LOCK_RANK_CHECKS
  BeforeWait(rank, lock);
#endif
}
inline void NoteAcquired([[maybe_unused]] const LockRank& rank, [[maybe_unused]] const void* lock) {
#if NORV_LOCK_RANK_CHECKS
  Acquired(rank, lock);
#endif
}
inline void NoteReleased([[maybe_unused]] const void* lock) {
#if NORV_LOCK_RANK_CHECKS
  Released(lock);
#endif
}

}  // namespace lock_rank
}  // namespace norv
