/*
 * Keeps, per thread, the locks held in the order taken, each with a re-entry count. Mutex and
 * MutexLock call BeforeWait before blocking, Acquired once they hold the lock and Released before
 * unlocking. BeforeWait compares the wanted rank with every held lock, and Report turns the first
 * conflict into a message for the test handler, or for stderr followed by abort.
 */
#include "zoUtils/lock_rank.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace norv::lock_rank {

namespace {

struct Held {
  const void* lock;
  const LockRank* rank;
  int count;
};

// The locks the thread holds, in the order it took them.
thread_local std::vector<Held> tHeld;

// Process-wide, unlike tHeld: a handler set by one thread receives the reports of every thread.
std::atomic<ViolationHandler> gHandler{nullptr};

std::string Describe() {
  std::string s;
  for (const Held& h : tHeld) {
    if (!s.empty()) s += ", ";
    s += h.rank->name;
    s += " (rank " + std::to_string(h.rank->rank) + ")";
  }
  return s.empty() ? "none" : s;
}

void Report(const LockRank& wanted, const Held& conflict) {
  std::string report = "lock order violation: waiting for ";
  report += wanted.name;
  report += " (rank " + std::to_string(wanted.rank) + ") while holding ";
  report += conflict.rank->name;
  report += " (rank " + std::to_string(conflict.rank->rank) + "); locks held: " + Describe();
  if (ViolationHandler handler = gHandler.load()) {
    handler(report.c_str());
    return;
  }
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void BeforeWait(const LockRank& rank, const void* lock) {
  for (const Held& h : tHeld) {
    if (h.lock == lock) return;  // re-entrant: no wait
  }
  // Holding low (10, several) and waiting for another low passes; holding mid (20) and waiting for
  // a second mid, or for any lower rank, is reported.
  for (const Held& h : tHeld) {
    const bool sameAllowed = h.rank->rank == rank.rank && rank.several;
    if (h.rank->rank > rank.rank || (h.rank->rank == rank.rank && !sameAllowed)) {
      Report(rank, h);
      return;
    }
  }
}

void Acquired(const LockRank& rank, const void* lock) {
  for (Held& h : tHeld) {
    if (h.lock == lock) {
      ++h.count;
      return;
    }
  }
  // Only the rank's address is kept, so the rank must outlive every hold.
  tHeld.push_back(Held{lock, &rank, 1});
}

void Released(const void* lock) {
  // Searched from the newest entry; releasing a lock that is not held changes nothing.
  for (auto it = tHeld.end(); it != tHeld.begin();) {
    --it;
    if (it->lock != lock) continue;
    if (--it->count == 0) tHeld.erase(it);
    return;
  }
}

bool HoldsLockAbove(int rank) {
  for (const Held& h : tHeld) {
    if (h.rank->rank > rank) return true;
  }
  return false;
}

const char* DescribeHeld(char* buffer, std::size_t size) {
  const std::string s = Describe();
  std::snprintf(buffer, size, "%s", s.c_str());
  return buffer;
}

void SetViolationHandlerForTest(ViolationHandler handler) { gHandler.store(handler); }

}  // namespace norv::lock_rank
