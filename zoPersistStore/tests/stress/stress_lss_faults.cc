/*
 * Decorates a log-structured store so that commits, flushes and element writes can fail on demand,
 * forwarding every other call to the wrapped store unchanged. Each transaction is wrapped too; its
 * Close asks the shared LssFaults counters, in the order the real file meets them, whether to
 * refuse an oversized element, fail the write, or fail the sync. Arming sets a counter (or a
 * window end) only from its idle value, and each taken fault decrements it and is counted. Every
 * injected exception carries kInjectedMark plus the kind's name, which is how InjectedFaultKind
 * and the quiet trace sink recognise it.
 */
#include "stress/stress_lss_faults.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stress/stress_watchdog.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/tracer.h"

namespace stress {

using namespace norv;

const char* const kInjectedMark = " [injected by the stress harness: ";

namespace {

// Indexed by LssFaultKind, so the order must match that enum; these names also end each injected
// message.
const char* const kNames[kNumLssFaultKinds] = {"commit", "commit_window", "sync", "too_large"};

bool Injected(const std::string& text) { return text.find(kInjectedMark) != std::string::npos; }

xstring Mark(int kind) { return xstring(kInjectedMark) + kNames[kind] + "]"; }

// The messages of the real file (posix_file.cc, log_store.cc), marked with the kind.
[[noreturn]] void ThrowIo(const char* what, const std::string& path, int kind) {
  throw FileException(xstring("zoLss: ") + what + " failed on '" + path.c_str() +
                          "': " + std::strerror(EIO) + Mark(kind),
                      EIO);
}

[[noreturn]] void ThrowTooLarge(const std::string& path) {
  throw NorvSystemException(xstring("zoLss: '") + path.c_str() + "': element too large" +
                            Mark(kFaultTooLarge));
}

class FaultingLss : public ILogStructuredStore {
 public:
  FaultingLss(ILogStructuredStore* lss, std::string path, LssFaults* faults)
      : lss_(lss), path_(std::move(path)), faults_(faults) {}

  // As the real transaction it frees itself on Close and on Abort, and its Close frees it also
  // when the commit fails.
  class Txn : public ILssTransaction {
   public:
    Txn(ILssTransaction* txn, FaultingLss& owner) : txn_(txn), owner_(owner) {}

    // Faults are decided at the commit, in the order the real file meets them: an oversized
    // element is refused before anything is written, a failed write leaves nothing visible, a
    // failed sync leaves the record visible but not durable.
    void Close() override {
      // The members are copied out because the wrapper is freed first, so it is gone whichever way
      // the commit ends, including by a throw below.
      ILssTransaction* t = txn_;
      const bool flush = flush_;
      const bool tooLarge = tooLarge_;
      FaultingLss& owner = owner_;
      delete this;
      LssFaults* faults = owner.faults_;
      if (faults != nullptr && faults->beforeCommit) faults->beforeCommit();
      int kind = -1;
      if (tooLarge) {
        // Aborting the real transaction before throwing leaves nothing of it in the file.
        t->Abort();
        ThrowTooLarge(owner.path_);
      }
      if (faults != nullptr && faults->TakeCommitFault(kind)) {
        t->Abort();
        ThrowIo("write", owner.path_, kind);
      }
      if (flush && faults != nullptr && faults->TakeFlushFault()) {
        // The real commit went through, so the record is visible but the caller is told its sync
        // failed.
        t->Close();  // committed without its sync
        ThrowIo("fdatasync", owner.path_, kFaultSync);
      }
      if (flush) t->RequestFlushToDisk();
      t->Close();
    }
    void RequestFlushToDisk() override { flush_ = true; }
    ICloseableOutputStream* WriteSerialElement(Seid seid) override {
      ICloseableOutputStream* s = txn_->WriteSerialElement(seid);
      // A transaction takes at most one too-large fault, at its first element write; it is counted
      // now but thrown only at Close, and Disarm does not clear it.
      if (!tooLarge_ && owner_.faults_ != nullptr && owner_.faults_->TakeTooLarge()) {
        tooLarge_ = true;
      }
      return s;
    }
    void DeleteSerialElement(Seid seid) override { txn_->DeleteSerialElement(seid); }
    // An aborted transaction never meets a fault, even one it already took.
    void Abort() override {
      txn_->Abort();
      delete this;
    }

   private:
    ~Txn() override = default;

    ILssTransaction* txn_;
    FaultingLss& owner_;
    bool flush_ = false;
    bool tooLarge_ = false;
  };

  // As with Txn::Close, the inner store pointer is saved before the wrapper frees itself.
  void Close() override {
    ILogStructuredStore* lss = lss_;
    delete this;
    lss->Close();
  }
  SeidHigh AllocateSeidHigh() override { return lss_->AllocateSeidHigh(); }
  Seid AllocateSeid(SeidHigh high) override { return lss_->AllocateSeid(high); }
  void AllocateAffiliateSeid(Seid& seid) override { lss_->AllocateAffiliateSeid(seid); }
  void AllocateSeids(SeidHigh high, Seid* out, std::size_t count) override {
    lss_->AllocateSeids(high, out, count);
  }
  IContiguousSerialElement* OpenSerialElement(Seid seid) override {
    return lss_->OpenSerialElement(seid);
  }
  ILssTransaction* OpenTransaction() override { return new Txn(lss_->OpenTransaction(), *this); }
  LssStats GetStats() override { return lss_->GetStats(); }
  std::vector<Seid> ListSerialElements() override { return lss_->ListSerialElements(); }
  void FlushToDisk() override {
    // On a fault the real flush is skipped, so nothing is synced.
    if (faults_ != nullptr && faults_->TakeFlushFault()) ThrowIo("fdatasync", path_, kFaultSync);
    lss_->FlushToDisk();
  }
  bool IsReadOnly() const override { return lss_->IsReadOnly(); }

 private:
  ~FaultingLss() override = default;

  ILogStructuredStore* lss_;
  const std::string path_;
  LssFaults* const faults_;
};

}  // namespace

const char* LssFaultName(int kind) { return kNames[kind]; }

namespace {
std::atomic<std::uint64_t> injectedTraces{0};
}  // namespace

void QuietInjectedTraces() {
  // Injected messages are only counted; everything else goes to stderr.
  TracerX::SetSink([](const xstring& message) {
    if (Injected(message.c_str())) {
      ++injectedTraces;
      return;
    }
    std::fwrite(message.data(), 1, message.size(), stderr);
  });
}

std::uint64_t InjectedTraces() { return injectedTraces.load(); }

int InjectedFaultKind(const std::exception& e) {
  // Each kind as the type the real file throws for it.
  const bool io = dynamic_cast<const FileException*>(&e) != nullptr;
  // Only the two exception types the real file throws can be injected faults.
  if (!io && dynamic_cast<const NorvSystemException*>(&e) == nullptr) return -1;
  const std::string text = e.what();
  for (int kind = 0; kind < kNumLssFaultKinds; ++kind) {
    // The type must fit the kind: too_large only as NorvSystemException, the others only as
    // FileException. Example: a NorvSystemException marked "commit]" gives -1.
    if (text.find(Mark(kind).c_str()) != std::string::npos && io == (kind != kFaultTooLarge)) {
      return kind;
    }
  }
  return -1;
}

// Succeeds only from 0, so with 2 commit failures still owed FailCommits(3) returns false and
// nothing piles up.
bool LssFaults::Arm(std::atomic<int>& armed, int n) {
  int none = 0;
  return armed.compare_exchange_strong(none, n);
}

// Commit faults of both kinds count as one: a window is not armed while failures are still
// owed, nor failures while a window lasts.
bool LssFaults::FailCommits(int n) { return until_.load() <= NowMs() && Arm(commits_, n); }

// Refused while counted commit failures remain; the compare-exchange from the expired value stops
// two threads from both opening a window.
bool LssFaults::FailCommitsUntil(std::int64_t ms) {
  if (commits_.load() > 0) return false;
  std::int64_t v = until_.load();
  return v <= NowMs() && until_.compare_exchange_strong(v, ms);
}

void LssFaults::Disarm() {
  commits_ = 0;
  until_ = 0;
  flushes_ = 0;
  tooLarge_ = 0;
}

bool LssFaults::Armed() const {
  return commits_.load() > 0 || until_.load() > NowMs() || flushes_.load() > 0 ||
         tooLarge_.load() > 0;
}

// compare_exchange_weak reloads v on failure; the count stops at 0 and never goes negative.
bool LssFaults::TakeOne(std::atomic<int>& n) {
  int v = n.load();
  while (v > 0) {
    if (n.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

// onInjected runs on the thread that met the fault, under the store's locks.
void LssFaults::Count(int kind) {
  ++injected_[kind];
  if (onInjected) onInjected(kind);
}

bool LssFaults::TakeCommitFault(int& kind) {
  // An open window fails every commit without consuming commits_, and takes priority over it.
  if (until_.load() > NowMs()) {
    kind = kFaultWindow;
  } else if (TakeOne(commits_)) {
    kind = kFaultCommit;
  } else {
    return false;
  }
  Count(kind);
  return true;
}

bool LssFaults::TakeFlushFault() {
  if (!TakeOne(flushes_)) return false;
  Count(kFaultSync);
  return true;
}

bool LssFaults::TakeTooLarge() {
  if (!TakeOne(tooLarge_)) return false;
  Count(kFaultTooLarge);
  return true;
}

ILogStructuredStore* NewFaultingLss(ILogStructuredStore* lss, const std::string& path,
                                    LssFaults* faults) {
  return new FaultingLss(lss, path, faults);
}

}  // namespace stress
