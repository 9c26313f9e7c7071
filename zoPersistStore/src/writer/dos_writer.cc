#include "zoPersistStore/writer/dos_writer.h"

#include <algorithm>
#include <memory>

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/pspace/pspace_map.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zoPersistStore/writer/multiple_cspace_lock.h"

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

void DosWriter::PrivateProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk) {
  xvector<PSpace*> group{ps};
  groupMgr_.RetrieveGroup(group);
  bool changed = false;
  for (PSpace* p : group) changed = changed || p->HaveChangesToWriteToLss();
  if (!changed) return;

  // Lock the whole group; a transaction may merge further PSpaces into it meanwhile, so retry
  // until the group is stable under the locks.
  xvector<CSpace*> spaces;
  std::unique_ptr<MultipleCSpaceLock> locks;
  for (;;) {
    spaces.clear();
    for (PSpace* p : group) spaces.push_back(p->GetCSpace());
    locks = std::make_unique<MultipleCSpaceLock>(
        spaces.data(), static_cast<std::ptrdiff_t>(spaces.size()), CSLM_WRITE);
    const std::size_t before = group.size();
    groupMgr_.RetrieveGroup(group);
    if (group.size() == before) break;
    locks.reset();
  }

  ILssTransaction* txn = store_.GetLss()->OpenTransaction();
  try {
    if (flushToDisk) txn->RequestFlushToDisk();
    for (PSpace* p : group) {
      DeclareThreadPSpace context(p);
      p->GetDQ().AccumulateDelta(p);
      p->WriteDirtyObjectsToLss(*txn);
      if (!p->IsCommittedToDirectory()) {
        p->SetCommittedToDirectory();
        store_.GetPSpaceMap().CommitPSpace(p);
      }
    }
    store_.WriteRootObjectIfDirty(*txn);
    store_.GetPSpaceMap().WriteIfDirty(*txn);
  } catch (...) {
    txn->Abort();
    throw;
  }
  txn->Close();
  ++groupsWritten_;
}

}  // namespace norv
