#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/residency/auto_reset_event.h"
#include "zoPersistStore/writer/multiple_cspace_lock.h"
#include "zoPersistStore/writer/pspace_list.h"
#include "zoPersistStore/writer/pspace_txn_group_mgr.h"

namespace norv {

class PersistStore;
class PSpace;

// Writes the changed PSpaces of a store to its store file: each transaction group (the
// PSpaces changed together) in one store-file transaction, under the space locks of all its
// PSpaces, together with the directory and the root store record when they changed. Runs on
// the "Dirty Object Set Writer" thread once per period (the DOS period, 1000 ms at first), and
// synchronously on request and when a PSpace closes.
//
// Each cycle of the thread first runs deletion batches (DeleteSomeObjects) for at most the
// period, then waits for the rest of it, then writes every pending group.
//
// Lock order: the writer mutex, then the space locks, then the list and group mutexes.
// Thread-safety: every operation from any thread; Start and Stop from the store's owner.
class NORV_API DosWriter {
 public:
  explicit DosWriter(PersistStore& store);
  ~DosWriter();  // Requires: Stop has run, or Start never did.
  DosWriter(const DosWriter&) = delete;
  DosWriter& operator=(const DosWriter&) = delete;

  // Starts the thread. Requires: it does not run.
  void Start();
  // Ends the thread after its current step and joins it; returns promptly from a wait.
  void Stop();
  bool IsRunning() const { return thread_.joinable(); }

  int GetSleepTime() const { return sleepTime_.load(); }
  // Wakes the writer, then sets the period; it applies from the next cycle.
  void SetSleepTime(int ms);
  void SignalWriteDirtyObjectSet() { event_.Signal(); }

  // Writes every PSpace now on the dirty-PSpace list, with its group. With `flushToDisk` every
  // committed transaction, also those of earlier cycles, is on the disk when it returns.
  void ProcessAllGroups(bool flushToDisk);
  // Writes the group of `ps` now, if any member has changes; `flushToDisk` as above.
  void ProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk);
  // Puts a PSpace whose stored deletion queue names work on the deletion list.
  void OnOpenPSpace(PSpace* ps);
  // Writes the group of `ps` and takes `ps` off both lists (it is about to be destroyed).
  void OnClosePSpace(PSpace* ps);
  // Takes `ps` off both lists without writing it (it is about to be destroyed).
  void OnDiscardPSpace(PSpace* ps);
  // One deletion batch of the first PSpace on the deletion list: under the space locks of its
  // group, one store transaction holds the group's pending changes (as a group write does), the
  // batch's deletions and the new deletion-queue record. Takes the PSpace off the list once its
  // queues are empty. False when the list is empty. A failed batch is undone (nothing of it was
  // committed), the PSpace moves to the back of the list and the exception propagates.
  // Runs on the writer thread; callable directly, for instance while the thread does not run.
  bool DeleteSomeObjects();
  // The number of deletion batches committed, and the elements they deleted.
  std::uint64_t GetNumDeletionBatches() const { return deletionBatches_.load(); }
  std::uint64_t GetNumObjectsDeleted() const { return objectsDeleted_.load(); }

  PSpaceList& GetDirtyPSpaceList() { return dirtyList_; }
  PSpaceList& GetNedqList() { return nedqList_; }
  PSpaceTxnGroupMgr& GetPSpaceTxnGroupMgr() { return groupMgr_; }
  // The number of store-file transactions the writer has committed.
  std::uint64_t GetNumGroupsWritten() const { return groupsWritten_.load(); }

 private:
  void Run();
  void PrivateProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk);
  // Commits (closes) `txn` and tells each PSpace of the group how it went; rethrows failures.
  void CommitGroup(const xvector<PSpace*>& group, ILssTransaction* txn);
  // Locks the spaces of `group` (retrieved already; `spaces` holds the locked array) and grows
  // it until it is stable.
  std::unique_ptr<MultipleCSpaceLock> LockGroup(xvector<PSpace*>& group, xvector<CSpace*>& spaces);
  // The group's pending records into `txn`; the caller holds the group's locks.
  void WriteGroup(const xvector<PSpace*>& group, ILssTransaction& txn);

  PersistStore& store_;
  std::atomic<bool> stop_{false};
  AutoResetEvent event_;
  std::thread thread_;
  std::mutex mutex_;
  std::atomic<int> sleepTime_{1000};
  PSpaceList nedqList_;
  PSpaceTxnGroupMgr groupMgr_;
  PSpaceList dirtyList_;
  std::atomic<std::uint64_t> groupsWritten_{0};
  std::atomic<std::uint64_t> deletionBatches_{0};
  std::atomic<std::uint64_t> objectsDeleted_{0};
};

}  // namespace norv
