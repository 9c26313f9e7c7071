#pragma once
// DosWriter: the store's writer of changed PSpaces, one store-file transaction per transaction
// group, on its own thread or on request; and its deletion batches. Owned by the store
// (PersistStore::GetDosWriter). Thread-safety: every operation from any thread; Start and
// Stop from the store's owner.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lock_ranks.h"
#include "residency/auto_reset_event.h"
#include "writer/multiple_cspace_lock.h"
#include "writer/pspace_txn_group_mgr.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoUtils/mutex.h"

namespace norv {

class PSpaceMap;
class RootPersistStoreObject;
class PSpace;
class WriterRegistry;

// Writes the changed PSpaces of a store to its store file: each transaction group (the
// PSpaces changed together) in one store-file transaction, under the space locks of all its
// PSpaces, together with the directory and the root store record when they changed. Runs on
// the "Dirty Object Set Writer" thread once per period (the DOS period, 1000 ms at first), and
// synchronously on request and when a PSpace closes.
//
// Each cycle of the thread first runs deletion batches (DeleteSomeObjects) for at most the
// period, then waits for the rest of it, then writes every pending group. A group whose write
// fails stays pending and goes to the back of the dirty list; the others are written all the
// same, and it is tried again in the next cycle.
//
// The writer keeps its own state of each PSpace (pending flag, the dirty list, the deletion
// list, the group rings, and pins that keep a PSpace alive while a write uses it) in a registry
// behind a small mutex; see writer_registry.h for its invariants (W1)-(W5).
//
// Writing one group:
//
//   pin the group --> lock its spaces (holding no mutex) --> group unchanged? --no--> relock
//        |                                                       | yes
//        |                                         nothing pending? --> unpin, done
//        |                                                       |
//        |                          writer mutex: one store-file transaction, commit
//        |                                                       |
//        +------------------- unpin <-- dissolve the group (W3) <-+
//
// Lock order (zoPersistStore/README.md has the whole table): the space locks of a group (all at
// once, LockMultipleCSpaces), then the writer mutex, then the directory's mutex and the
// registry's. The writer never waits for a space lock while it holds a mutex, so an application
// thread that holds space locks may call every operation here.
//
// Thread-safety: every operation from any thread; Start and Stop from the store's owner.
class NORV_API DosWriter {
 public:
  // What the writer writes besides the PSpaces' objects, handed in by the store that owns it:
  // its root store record, its PSpace directory, and its store file (`lss` names the store's
  // own pointer, which it sets once it has opened the file, before the writer first writes).
  DosWriter(RootPersistStoreObject& root, PSpaceMap& directory, ILogStructuredStore* const& lss);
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

  // Writes every PSpace now on the dirty list, with its group. With `flushToDisk` every
  // committed transaction, also those of earlier cycles, is on the disk when it returns, and so
  // is every change made before the call: a group that another thread was writing meanwhile
  // (off the dirty list while its commit is under way) is waited for, and written again here
  // when that write failed. Should another thread's write of it fail once more before this one
  // gets to it, that failure is thrown here: a FileException of the store file as a
  // FileException, anything else as a NorvSystemException, each with kRelayedFailure and the
  // original message as its text.
  // A group that fails does not stop the others: the first failure is thrown once every group
  // was tried. A group whose spaces another thread holds is written after the others; when the
  // calling thread holds space locks itself, such a group is left to the writer thread unless it
  // shares a space with the caller (waiting for it could deadlock against that thread).
  void ProcessAllGroups(bool flushToDisk);
  static constexpr const char* kRelayedFailure =
      "Writing all dirty PSpaces: a group write on another thread failed: ";
  // Writes the group of `ps` now, if any member has changes; `flushToDisk` as above. Waits for
  // the space locks of the group.
  void ProcessPSpaceTxnGroup(PSpace* ps, bool flushToDisk);

  // The PSpace's life with the writer.
  // A new PSpace (from its constructor): alone in its group, not pending.
  void Register(PSpace* ps);
  // Puts a PSpace whose stored deletion queue names work on the deletion list.
  void OnOpenPSpace(PSpace* ps);
  // Writes the group of `ps` and forgets `ps` (it is about to be destroyed): off both lists and
  // out of its group; waits until no write uses it. The caller holds no space lock.
  void OnClosePSpace(PSpace* ps);
  // As OnClosePSpace without writing.
  void OnDiscardPSpace(PSpace* ps);

  // Pending changes (the dirty list).
  void MarkPending(PSpace* ps);
  void ClearPending(PSpace* ps);
  bool IsPending(PSpace* ps) const;
  bool IsOnDirtyList(PSpace* ps) const { return IsPending(ps); }
  // The deletion list.
  void AddToDeletionList(PSpace* ps);
  bool IsOnDeletionList(PSpace* ps) const;
  std::size_t GetDeletionListSize() const;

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

  PSpaceTxnGroupMgr& GetPSpaceTxnGroupMgr() { return groupMgr_; }
  // The number of store-file transactions the writer has committed.
  std::uint64_t GetNumGroupsWritten() const { return groupsWritten_.load(); }

 private:
  enum class GroupWrite { kNothing, kWritten, kBusy, kGone };
  // Whether a group write waits for space locks that other threads hold: never, only when the
  // calling thread holds no space lock outside the group (waiting then cannot close a cycle
  // with the holder), or always (the caller asked for this group).
  enum class Wait { kNo, kIfSafe, kYes };

  void Run();
  // Writes the group of `ps` (of the registration `serial`, or any when 0); kBusy when it would
  // have to wait for space locks and `wait` does not allow it.
  GroupWrite WriteGroupOf(PSpace* ps, std::uint64_t serial, Wait wait);
  // The store-wide records a group write put into its transaction, to be marked dirty again
  // when it does not commit.
  struct StoreRecords {
    bool root = false;               // the root store record
    bool directory = false;          // the directory record
    std::vector<PSpace*> committed;  // PSpaces whose directory entries it committed
  };
  // The group's pending records into `txn`; the caller holds the group's locks.
  void WriteGroup(const std::vector<PSpace*>& group, ILssTransaction& txn, StoreRecords& written);
  // Commits (closes) `txn` and tells each PSpace of the group how it went; rethrows failures.
  void CommitGroup(const std::vector<PSpace*>& group, ILssTransaction* txn,
                   const StoreRecords& written) NORV_REQUIRES(mutex_);
  // After a group's transaction failed (called in the handler, under the writer mutex):
  // everything it carried is pending again, and the failure is counted.
  void OnGroupFailed(const std::vector<PSpace*>& group, const StoreRecords& written)
      NORV_REQUIRES(mutex_);
  // Writes the groups of the dirty list as ProcessAllGroups describes; the first failure goes
  // to `failure`.
  void WriteDirtyList(std::exception_ptr& failure);
  void Forget(PSpace* ps);

  RootPersistStoreObject& root_;
  PSpaceMap& directory_;
  ILogStructuredStore* const& lss_;
  std::unique_ptr<WriterRegistry> registry_;
  PSpaceTxnGroupMgr groupMgr_;
  // Set by Stop before it signals the event; read by the thread between steps.
  std::atomic<bool> stop_{false};
  AutoResetEvent event_;
  // Started and joined by the store's owner only.
  std::thread thread_;
  // The writer mutex: taken after the space locks of a group, it serialises the store-file
  // transactions of the writer, so that the root store record and the directory, which every
  // group may carry, reach the file in the order they were made.
  Mutex mutex_{lock_ranks::kWriter};
  // Group writes that failed so far, and the last one's message: a write of all groups with a
  // flush learns from them whether a write under way on another thread when it read the dirty
  // list (hence not on it) failed. (A copy of the text, not the exception: that one belongs to
  // the thread handling it.)
  std::uint64_t groupFailures_ NORV_GUARDED_BY(mutex_) = 0;
  std::string lastGroupFailure_ NORV_GUARDED_BY(mutex_);
  int lastGroupFailureErrno_ NORV_GUARDED_BY(mutex_) = -1;  // -1: not a FileException
  std::atomic<int> sleepTime_{1000};
  std::atomic<std::uint64_t> groupsWritten_{0};
  std::atomic<std::uint64_t> deletionBatches_{0};
  std::atomic<std::uint64_t> objectsDeleted_{0};
};

}  // namespace norv
