#pragma once
// Failures of the store file, injected between the store and the real file: a decorator of
// ILogStructuredStore whose transactions fail to commit, whose flushes fail, or whose elements
// are refused as too large, when the harness arms such a fault. Every injected exception is of
// the type the real file throws for that failure, with the real message and a marker
// (kInjectedMark) that tells it apart from a real failure of the file.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "zoLss/lss.h"

namespace stress {

enum LssFaultKind : int {
  kFaultCommit = 0,  // the next k commits fail
  kFaultWindow,      // every commit fails until a moment passed
  kFaultSync,        // the next k flushes to disk fail
  kFaultTooLarge,    // the next transaction that writes an element is refused as too large
  kNumLssFaultKinds
};
const char* LssFaultName(int kind);

// Starts the end of the message of every injected exception, which names its kind.
extern const char* const kInjectedMark;

// The kind of an injected store-file failure that `e` is, or -1 when it is none (a real
// failure, or another exception).
int InjectedFaultKind(const std::exception& e);

// Makes the trace stream drop (and count) the messages that report an injected failure: the
// writer thread traces every group it failed to write. Other messages go to stderr as before.
void QuietInjectedTraces();
std::uint64_t InjectedTraces();

// What the harness armed; shared by the store's threads and the harness's. Every call is
// thread-safe. A fault is armed only when none of its kind is still waiting for a commit (or a
// flush): however few commits an operation mix makes, faults do not pile up until every commit
// fails. The arming calls answer whether they armed.
class LssFaults {
 public:
  // The next `n` commits fail.
  bool FailCommits(int n);
  // Every commit fails until NowMs() reaches `ms`.
  bool FailCommitsUntil(std::int64_t ms);
  // The next `n` flushes to disk fail.
  bool FailFlushes(int n) { return Arm(flushes_, n); }
  // The next transaction that writes an element is refused.
  bool RefuseNextElement() { return Arm(tooLarge_, 1); }
  // No fault is armed afterwards; a transaction that took a too-large fault before still fails.
  void Disarm();
  bool Armed() const;

  // Called by the decorator; each true answer is one injected fault, counted.
  bool TakeCommitFault(int& kind);
  bool TakeFlushFault();
  bool TakeTooLarge();

  std::uint64_t Injected(int kind) const { return injected_[kind].load(); }
  // Called with the kind of each injected fault, on the thread that met it (under the store's
  // locks: it must take no lock of the store).
  std::function<void(int kind)> onInjected;
  // Called at the start of every commit, on the committing thread, which holds the space locks
  // of the group it writes. Set before the store opens.
  std::function<void()> beforeCommit;

 private:
  static bool Arm(std::atomic<int>& armed, int n);
  static bool TakeOne(std::atomic<int>& n);
  void Count(int kind);

  std::atomic<int> commits_{0};
  std::atomic<std::int64_t> until_{0};
  std::atomic<int> flushes_{0};
  std::atomic<int> tooLarge_{0};
  std::atomic<std::uint64_t> injected_[kNumLssFaultKinds] = {};
};

// Wraps `lss` (and takes it over: Close closes and frees both). With null `faults` it only
// forwards.
norv::ILogStructuredStore* NewFaultingLss(norv::ILogStructuredStore* lss, const std::string& path,
                                          LssFaults* faults);

}  // namespace stress
