#include "zoPersistStore/writer/dos_writer.h"

#include <algorithm>
#include <memory>

#include "zoPersistStore/deletion/deletion_batch.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/pspace/pspace_map.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {
PSpaceListLinks& DirtyLinks(PSpace* ps) { return ps->dirtyListLinks; }
PSpaceListLinks& NedqLinks(PSpace* ps) { return ps->nedqListLinks; }
}  // namespace

DosWriter::DosWriter(PersistStore& store)
    : store_(store), nedqList_(&NedqLinks), dirtyList_(&DirtyLinks) {}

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
    } catch (const std::exception& e) {
      // The batch was undone and its PSpace moved to the back of the deletion list; it is
      // retried in a later cycle.
      TracerX trace;
      trace << "PS: permanent deletion failed: " << e.what() << "\n";
    }
    if (stop_) break;
    const double remaining = sleepTime_.load() - timer.ElapsedMilliSeconds();
    if (remaining >= 1) event_.Wait(static_cast<unsigned>(remaining));
    if (stop_) break;
    try {
      ProcessAllGroups(false);
    } catch (const std::exception& e) {
      // The groups stay queued (nothing written is marked clean), so a later cycle or the
      // PSpace's close retries them; the store file refuses writes after a failed one.
      TracerX trace;
      trace << "PS: writing dirty objects failed: " << e.what() << "\n";
      event_.Wait(static_cast<unsigned>(std::max(sleepTime_.load(), 1)));
    }
  }
}

void DosWriter::ProcessAllGroups(bool flushToDisk) {
  std::lock_guard<std::mutex> lock(mutex_);
  xdeque<PSpace*, 512> dirty;
  dirtyList_.CopyIntoDeque(dirty);
  for (PSpace* ps : dirty) PrivateProcessPSpaceTxnGroup(ps, false);
  // One flush covers every group just written and whatever an earlier cycle wrote without
  // flushing, which a caller asking for durability also expects on the disk.
  if (flushToDisk) store_.GetLss()->FlushToDisk();
}

void DosWriter::ProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrivateProcessPSpaceTxnGroup(ps, false);
  if (flushToDisk) store_.GetLss()->FlushToDisk();
}

void DosWriter::OnOpenPSpace(PSpace* ps) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ps->GetDQ().HaveObjectsToDelete()) {
    nedqList_.PushBack(ps);
    event_.Signal();
  }
}

void DosWriter::OnClosePSpace(PSpace* ps) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrivateProcessPSpaceTxnGroup(ps, false);
  // Off both lists whatever its queues hold: the PSpace is destroyed next.
  nedqList_.Remove(ps);
  dirtyList_.Remove(ps);
}

void DosWriter::OnDiscardPSpace(PSpace* ps) {
  std::lock_guard<std::mutex> lock(mutex_);
  nedqList_.Remove(ps);
  dirtyList_.Remove(ps);
}

std::unique_ptr<MultipleCSpaceLock> DosWriter::LockGroup(xvector<PSpace*>& group,
                                                         xvector<CSpace*>& spaces) {
  // A transaction may merge further PSpaces into the group meanwhile, so retry until the group
  // is stable under the locks.
  std::unique_ptr<MultipleCSpaceLock> locks;
  for (;;) {
    spaces.clear();
    for (PSpace* p : group) spaces.push_back(p->GetCSpace());
    locks = std::make_unique<MultipleCSpaceLock>(
        spaces.data(), static_cast<std::ptrdiff_t>(spaces.size()), CSLM_WRITE);
    const std::size_t before = group.size();
    groupMgr_.RetrieveGroup(group);
    if (group.size() == before) return locks;
    locks.reset();
  }
}

void DosWriter::WriteGroup(const xvector<PSpace*>& group, ILssTransaction& txn) {
  for (PSpace* p : group) {
    DeclareThreadPSpace context(p);
    p->GetDQ().AccumulateDelta(p);
    p->WriteDirtyObjectsToLss(txn);
    if (!p->IsCommittedToDirectory()) {
      p->SetCommittedToDirectory();
      store_.GetPSpaceMap().CommitPSpace(p);
    }
  }
  store_.WriteRootObjectIfDirty(txn);
  store_.GetPSpaceMap().WriteIfDirty(txn);
}

void DosWriter::PrivateProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk) {
  xvector<PSpace*> group{ps};
  groupMgr_.RetrieveGroup(group);
  bool changed = false;
  for (PSpace* p : group) changed = changed || p->HaveChangesToWriteToLss();
  if (!changed) return;

  xvector<CSpace*> spaces;
  const std::unique_ptr<MultipleCSpaceLock> locks = LockGroup(group, spaces);
  ILssTransaction* txn = store_.GetLss()->OpenTransaction();
  try {
    if (flushToDisk) txn->RequestFlushToDisk();
    WriteGroup(group, *txn);
  } catch (...) {
    txn->Abort();
    for (PSpace* p : group) p->OnGroupCommitFailed();
    throw;
  }
  CommitGroup(group, txn);
  ++groupsWritten_;
}

void DosWriter::CommitGroup(const xvector<PSpace*>& group, ILssTransaction* txn) {
  try {
    txn->Close();
  } catch (...) {
    for (PSpace* p : group) p->OnGroupCommitFailed();
    throw;
  }
  for (PSpace* p : group) p->OnGroupCommitted();
}

bool DosWriter::DeleteSomeObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  PSpace* ps = nedqList_.Front();
  if (ps == nullptr) return false;

  xvector<PSpace*> group{ps};
  groupMgr_.RetrieveGroup(group);
  xvector<CSpace*> spaces;
  const std::unique_ptr<MultipleCSpaceLock> locks = LockGroup(group, spaces);
  DeletionQueue& dq = ps->GetDQ();
  DeletionBatch batch;
  ILssTransaction* txn = store_.GetLss()->OpenTransaction();
  try {
    // Requests made since the last write join the queue first; the group's pending changes go
    // into the same transaction, so the stored graph is the one the batch's walk saw and no
    // reference stored outside the batch can name a deleted object.
    for (PSpace* p : group) {
      DeclareThreadPSpace context(p);
      p->GetDQ().AccumulateDelta(p);
    }
    {
      DeclareThreadPSpace context(ps);
      dq.DeleteSomeObjects(ps, *txn, batch);
    }
    WriteGroup(group, *txn);
  } catch (...) {
    txn->Abort();
    for (PSpace* p : group) p->OnGroupCommitFailed();
    dq.RestoreBatch(batch);
    nedqList_.Remove(ps);
    nedqList_.PushBack(ps);
    throw;
  }
  try {
    CommitGroup(group, txn);
  } catch (...) {
    dq.RestoreBatch(batch);
    nedqList_.Remove(ps);
    nedqList_.PushBack(ps);
    throw;
  }
  ++groupsWritten_;
  ++deletionBatches_;
  objectsDeleted_ += static_cast<std::uint64_t>(batch.size());
  // Also a PSpace whose queues a transfer emptied leaves the list here.
  if (!dq.HaveObjectsToDelete()) nedqList_.Remove(ps);
  return true;
}

}  // namespace norv
