#pragma once
// MultipleCSpaceLock: the locks of several spaces held for a scope, taken all at once.

#include <cstddef>

#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// Holds the locks of several spaces for its lifetime, taken all at once (LockMultipleCSpaces
// never waits while holding part of the set). The array must outlive the lock.
class MultipleCSpaceLock {
 public:
  MultipleCSpaceLock(CSpace* const* cs, std::ptrdiff_t n, ECSpaceLockMode mode) : cs_(cs), n_(n) {
    LockMultipleCSpaces(cs_, n_, mode);
  }
  ~MultipleCSpaceLock() { UnlockMultipleCSpaces(cs_, n_); }
  MultipleCSpaceLock(const MultipleCSpaceLock&) = delete;
  MultipleCSpaceLock& operator=(const MultipleCSpaceLock&) = delete;

 private:
  CSpace* const* cs_;
  std::ptrdiff_t n_;
};

}  // namespace norv
