#include "writer/dos_writer.h"

#include <algorithm>
#include <memory>
#include <string>

#include "deletion/deletion_batch.h"
#include "deletion/deletion_queue.h"
#include "pspace/pspace_map.h"
#include "store/root_persist_store_object.h"
#include "writer/pspace_dos.h"
#include "writer/writer_registry.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/thread_context.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {

// The space locks of a pinned group, taken all at once: waiting (LockMultipleCSpaces, which holds
// none of them while it waits) or only when all are free at once.
class GroupLocks {
 public:
  // Throws NorvSystemException when waiting would deadlock: another thread holds a space of the
  // group while it waits for a space the calling thread holds.
  GroupLocks(const std::vector<PSpace*>& members, bool wait) {
    for (PSpace* p : members) spaces_.push_back(p->GetCSpace());
    const auto n = static_cast<std::ptrdiff_t>(spaces_.size());
    if (!wait) {
      held_ = TryLockMultipleCSpaces(spaces_.data(), n, CSLM_WRITE);
      return;
    }
    if (!LockMultipleCSpacesUnlessDeadlock(spaces_.data(), n, CSLM_WRITE)) {
      xstring text = "Writing the group of PSpace \"";
      text += members.front()->GetName();
      text +=
          "\" would deadlock: another thread holds a space of the group while it waits for a "
          "space this thread holds";
      throw NorvSystemException(text);
    }
    held_ = true;
  }
  ~GroupLocks() {
    if (held_) UnlockMultipleCSpaces(spaces_.data(), static_cast<std::ptrdiff_t>(spaces_.size()));
  }
  GroupLocks(const GroupLocks&) = delete;
  GroupLocks& operator=(const GroupLocks&) = delete;
  bool Held() const { return held_; }

 private:
  std::vector<CSpace*> spaces_;
  bool held_ = false;
};

// Whether the calling thread may wait for the spaces of `members`: always when it holds no space
// lock; otherwise only when it takes part in the group, for then the wait cannot be avoided.
bool MayWaitFor(const std::vector<PSpace*>& members) {
  if (GetNumCSpacesLockedByThisThread() == 0) return true;
  for (PSpace* p : members) {
    if (IsLockedByThisThread(p->GetCSpace())) return true;
  }
  return false;
}

// The message of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The errno of the FileException being handled, or -1 for any other exception.
int CurrentFileErrno() {
  try {
    throw;
  } catch (const FileException& e) {
    return e.GetErrno();
  } catch (...) {
    return -1;
  }
}

void TraceFailure(const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    TracerX trace;
    trace << "PS: " << what << " failed: " << e.what() << "\n";
  } catch (...) {
    TracerX trace;
    trace << "PS: " << what << " failed: unknown exception\n";
  }
}

}  // namespace

DosWriter::DosWriter(RootPersistStoreObject& root, PSpaceMap& directory,
                     ILogStructuredStore* const& lss)
    : root_(root),
      directory_(directory),
      lss_(lss),
      registry_(std::make_unique<WriterRegistry>()),
      groupMgr_(*registry_) {}

DosWriter::~DosWriter() = default;

void DosWriter::Start() {
  event_.Reset();
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void DosWriter::Stop() {
  stop_ = true;
  event_.Signal();
  thread_.join();
}

void DosWriter::SetSleepTime(int ms) {
  event_.Signal();
  sleepTime_.exchange(ms);
}

void DosWriter::Run() {
  SetThreadName("Dirty Object Set Writer");
  while (!stop_) {
    HPTimer timer;
    // Deleting phase: batches for at most the period, each releasing the locks after it.
    try {
      if (DeleteSomeObjects()) {
        while (sleepTime_.load() > timer.ElapsedMilliSeconds()) {
          if (stop_) return;
          if (!DeleteSomeObjects()) break;
        }
      }
    } catch (...) {
      // The batch was undone and its PSpace moved to the back of the deletion list; it is
      // retried in a later cycle.
      TraceFailure("permanent deletion");
    }
    if (stop_) break;
    const double remaining = sleepTime_.load() - timer.ElapsedMilliSeconds();
    if (remaining >= 1) event_.Wait(static_cast<unsigned>(remaining));
    if (stop_) break;
    try {
      ProcessAllGroups(false);
    } catch (...) {
      // The failed groups stay pending at the back of the dirty list (nothing written is marked
      // clean) and are tried again next cycle; the others were written.
      TraceFailure("writing dirty objects");
      event_.Wait(static_cast<unsigned>(std::max(sleepTime_.load(), 1)));
    }
  }
}

void DosWriter::ProcessAllGroups(bool flushToDisk) {
  std::exception_ptr failure;
  std::uint64_t failuresSeen = 0;
  if (flushToDisk) {
    MutexLock writerLock(mutex_);
    failuresSeen = groupFailures_;
  }
  for (int round = 0;; ++round) {
    WriteDirtyList(failure);
    if (!flushToDisk || failure) break;
    // A write that another thread had under way when the dirty list was read is not on it: its
    // PSpaces leave the list under the writer mutex, which it holds until its commit is known.
    // Taking the mutex waits for it; when it failed, its group is pending again and on the list.
    bool otherFailed = false;
    std::string text;
    int err = -1;
    {
      MutexLock writerLock(mutex_);
      if (groupFailures_ != failuresSeen) {
        otherFailed = true;
        text = kRelayedFailure + lastGroupFailure_;
        err = lastGroupFailureErrno_;
        failuresSeen = groupFailures_;
      }
    }
    if (!otherFailed) break;
    if (round == 1) {  // failed again on another thread after this one's second pass
      failure = err >= 0 ? std::make_exception_ptr(FileException(xstring(text.c_str()), err))
                         : std::make_exception_ptr(NorvSystemException(text));
      break;
    }
  }
  // One flush covers every group just written and whatever an earlier cycle wrote without
  // flushing, which a caller asking for durability also expects on the disk.
  if (flushToDisk) lss_->FlushToDisk();
  if (failure) std::rethrow_exception(failure);
}

void DosWriter::WriteDirtyList(std::exception_ptr& failure) {
  std::vector<WriterRegistry::Member> busy;
  const auto attempt = [&](const WriterRegistry::Member& m, Wait wait) {
    try {
      if (WriteGroupOf(m.ps, m.serial, wait) == GroupWrite::kBusy) busy.push_back(m);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      registry_->MoveToBackOfDirtyList(m.ps);
    }
  };
  // First the groups whose spaces are free, so that one held by a long transaction does not
  // delay the others; then those, waiting for them.
  for (const WriterRegistry::Member& m : registry_->DirtyList()) attempt(m, Wait::kNo);
  std::vector<WriterRegistry::Member> waitFor;
  waitFor.swap(busy);
  for (const WriterRegistry::Member& m : waitFor) attempt(m, Wait::kIfSafe);
}

void DosWriter::ProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk) {
  try {
    WriteGroupOf(ps, 0, Wait::kYes);
  } catch (...) {
    registry_->MoveToBackOfDirtyList(ps);
    throw;
  }
  if (flushToDisk) lss_->FlushToDisk();
}

void DosWriter::Register(PSpace* ps) { registry_->Register(ps); }

void DosWriter::OnOpenPSpace(PSpace* ps) {
  bool work = false;
  {
    // The queue was read by the constructor; nobody else knows the PSpace yet, but its space
    // lock is still the rule for the queue.
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    work = ps->GetDQ().HaveObjectsToDelete();
  }
  if (work) {
    registry_->AddToDeletionList(ps);
    event_.Signal();
  }
}

void DosWriter::OnClosePSpace(PSpace* ps) {
  WriteGroupOf(ps, 0, Wait::kYes);
  Forget(ps);
}

void DosWriter::OnDiscardPSpace(PSpace* ps) { Forget(ps); }

void DosWriter::Forget(PSpace* ps) { registry_->Unregister(ps); }

void DosWriter::MarkPending(PSpace* ps) { registry_->MarkPending(ps); }
void DosWriter::ClearPending(PSpace* ps) { registry_->ClearPending(ps); }
bool DosWriter::IsPending(PSpace* ps) const { return registry_->IsPending(ps); }
void DosWriter::AddToDeletionList(PSpace* ps) { registry_->AddToDeletionList(ps); }
bool DosWriter::IsOnDeletionList(PSpace* ps) const { return registry_->IsOnDeletionList(ps); }
std::size_t DosWriter::GetDeletionListSize() const { return registry_->DeletionListSize(); }

DosWriter::GroupWrite DosWriter::WriteGroupOf(PSpace* ps, std::uint64_t serial, Wait wait) {
  WriterRegistry::GroupPin pin(*registry_);
  if (!registry_->PinGroup(ps, serial, pin)) return GroupWrite::kGone;
  // The pin keeps every member alive; the locks are taken holding no mutex. A transaction may
  // merge further PSpaces into the group meanwhile (or a member may close), so the group is
  // checked again under the locks until it is stable.
  std::unique_ptr<GroupLocks> locks;
  for (;;) {
    const bool mayWait = wait == Wait::kYes || (wait == Wait::kIfSafe && MayWaitFor(pin.Members()));
    locks = std::make_unique<GroupLocks>(pin.Members(), mayWait);
    if (!locks->Held()) return GroupWrite::kBusy;
    if (registry_->IsGroupStable(pin)) break;
    locks.reset();  // before the pins change (W4)
    if (!registry_->PinGroup(ps, serial, pin)) return GroupWrite::kGone;
  }
  // Decided under the locks of all members (W3): a group with nothing to write stays as it is.
  if (!registry_->AnyPending(pin)) return GroupWrite::kNothing;

  const std::vector<PSpace*>& group = pin.Members();
  MutexLock writerLock(mutex_);
  ILssTransaction* txn = lss_->OpenTransaction();
  StoreRecords written;
  try {
    WriteGroup(group, *txn, written);
  } catch (...) {
    txn->Abort();
    OnGroupFailed(group, written);
    throw;
  }
  CommitGroup(group, txn, written);
  ++groupsWritten_;
  registry_->Dissolve(pin);
  return GroupWrite::kWritten;
}

void DosWriter::WriteGroup(const std::vector<PSpace*>& group, ILssTransaction& txn,
                           StoreRecords& written) {
  for (PSpace* p : group) {
    DeclareThreadPSpace context(p);
    p->GetDQ().AccumulateDelta();
    p->WriteDirtyObjectsToLss(txn);
    if (!p->IsCommittedToDirectory()) {
      p->SetCommittedToDirectory();
      // Only an entry this transaction commits is undone when it fails: a reopened PSpace's
      // entry is stored already.
      if (directory_.CommitPSpace(p)) written.committed.push_back(p);
    }
  }
  written.root = root_.WriteIfDirty(txn);
  written.directory = directory_.WriteIfDirty(txn);
}

void DosWriter::OnGroupFailed(const std::vector<PSpace*>& group, const StoreRecords& written) {
  ++groupFailures_;
  lastGroupFailure_ = CurrentExceptionText();
  lastGroupFailureErrno_ = CurrentFileErrno();
  // What went into the transaction is pending again: its records were not stored.
  for (PSpace* p : group) p->OnGroupCommitFailed();
  for (PSpace* p : written.committed) {
    p->SetCommittedToDirectory(false);
    directory_.UncommitPSpace(p);
  }
  if (written.root) root_.MarkDirty();
  if (written.directory) directory_.MarkDirty();
}

void DosWriter::CommitGroup(const std::vector<PSpace*>& group, ILssTransaction* txn,
                            const StoreRecords& written) {
  try {
    txn->Close();
  } catch (...) {
    OnGroupFailed(group, written);
    throw;
  }
  for (PSpace* p : group) p->OnGroupCommitted();
}

bool DosWriter::DeleteSomeObjects() {
  WriterRegistry::GroupPin pin(*registry_);
  std::unique_ptr<GroupLocks> locks;
  for (;;) {
    locks.reset();  // before the pins change (W4)
    if (!registry_->PinDeletionFront(pin)) return false;
    locks = std::make_unique<GroupLocks>(pin.Members(), true);
    if (registry_->IsGroupStable(pin) && registry_->IsOnDeletionList(pin.Members().front())) break;
  }
  const std::vector<PSpace*>& group = pin.Members();
  PSpace* ps = group.front();
  DeletionQueue& dq = ps->GetDQ();
  DeletionBatch batch;
  MutexLock writerLock(mutex_);
  ILssTransaction* txn = lss_->OpenTransaction();
  StoreRecords written;
  try {
    // Requests made since the last write join the queue first; the group's pending changes go
    // into the same transaction, so the stored graph is the one the batch's walk saw and no
    // reference stored outside the batch can name a deleted object. The objects marked to be
    // traced are traced before the batch: a reference stored through a pointer counts only
    // from its trace on, and the batch must know of it before it decides what is unshared.
    for (PSpace* p : group) {
      DeclareThreadPSpace context(p);
      p->GetDos().TraceMarkedObjects();
      p->GetDQ().AccumulateDelta();
    }
    {
      DeclareThreadPSpace context(ps);
      dq.DeleteSomeObjects(*txn, batch);
    }
    WriteGroup(group, *txn, written);
  } catch (...) {
    txn->Abort();
    OnGroupFailed(group, written);
    dq.RestoreBatch(batch);
    registry_->MoveToBackOfDeletionList(ps);
    throw;
  }
  try {
    CommitGroup(group, txn, written);
  } catch (...) {
    dq.RestoreBatch(batch);
    registry_->MoveToBackOfDeletionList(ps);
    throw;
  }
  ++groupsWritten_;
  ++deletionBatches_;
  objectsDeleted_ += static_cast<std::uint64_t>(batch.size());
  registry_->Dissolve(pin);
  // Also a PSpace whose queues a transfer emptied leaves the list here.
  if (!dq.HaveObjectsToDelete()) registry_->RemoveFromDeletionList(ps);
  return true;
}

}  // namespace norv
