#pragma once
// The writer's own state of every PSpace of a store, behind one small mutex: whether the PSpace
// has changes pending, the dirty-PSpace list, the list of PSpaces with queued deletions, the
// transaction-group rings, and the pins and holds that keep groups and PSpaces whole while they
// are used.
//
// Invariants:
//   (W1) A PSpace is on the dirty list exactly while it is pending.
//   (W2) The members of a group form a ring through `next`; a PSpace alone points to itself. A
//        PSpace leaves its ring only at Unregister and when its group was written (Dissolve).
//   (W3) A group is dissolved only after it was written, by the thread that holds the space
//        locks of all its members, and not while a store transaction holds any of its members:
//        that transaction's later changes must go into one store-file transaction again.
//   (W4) A pinned PSpace is not freed: Unregister waits until its pins are gone. Pins are taken
//        and dropped under the mutex; a pin holder may wait for space locks but for nothing else
//        that Unregister's caller could hold (a closing thread holds no space lock). A pin holder
//        releases the space locks of its pinned PSpaces before their pins: the closing thread
//        destroys the space once the last pin is gone.
//   (W5) An unregistered PSpace is on no list and in no ring, and no new pin can be taken on it.
//
// Lock order: the space locks and the writer mutex come before `mutex_`; nothing is waited for
// under it except Unregister's wait for pins, which releases it while it waits.
// Thread-safety: every operation from any thread.

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "lock_ranks.h"
#include "zoUtils/mutex.h"

namespace norv {

class PSpace;

class WriterRegistry {
 public:
  // A PSpace and its registration's serial: a PSpace freed and another allocated at the same
  // address never match an old entry.
  struct Member {
    PSpace* ps;
    std::uint64_t serial;
  };

  // The pinned members of one group, entry PSpace first. Unpinned when destroyed.
  class GroupPin {
   public:
    explicit GroupPin(WriterRegistry& registry) : registry_(registry) {}
    ~GroupPin() { registry_.Unpin(*this); }
    GroupPin(const GroupPin&) = delete;
    GroupPin& operator=(const GroupPin&) = delete;
    const std::vector<PSpace*>& Members() const { return members_; }

   private:
    friend class WriterRegistry;
    WriterRegistry& registry_;
    std::vector<PSpace*> members_;
  };

  WriterRegistry() = default;
  WriterRegistry(const WriterRegistry&) = delete;
  WriterRegistry& operator=(const WriterRegistry&) = delete;

  // A new PSpace: alone in its group, not pending, on no list.
  void Register(PSpace* ps);
  // Takes `ps` off both lists and out of its ring (W5), then waits until no pin on it remains
  // (W4). Nothing when `ps` is not registered.
  void Unregister(PSpace* ps);
  std::uint64_t SerialOf(PSpace* ps) const;

  // Pending state and the dirty list (W1).
  // Makes `ps` pending and appends it to the dirty list; nothing when it is pending already.
  void MarkPending(PSpace* ps);
  void ClearPending(PSpace* ps);
  bool IsPending(PSpace* ps) const;
  bool AnyPending(const GroupPin& pin) const;
  // The dirty list, front to back.
  std::vector<Member> DirtyList() const;
  // Moves `ps`, when it is on the dirty list, to its back (its write failed: the others go
  // first).
  void MoveToBackOfDirtyList(PSpace* ps);

  // The list of PSpaces with queued deletions.
  void AddToDeletionList(PSpace* ps);
  void RemoveFromDeletionList(PSpace* ps);
  void MoveToBackOfDeletionList(PSpace* ps);
  bool IsOnDeletionList(PSpace* ps) const;
  std::size_t DeletionListSize() const;
  // Pins the group of the first PSpace of the deletion list; false when the list is empty.
  bool PinDeletionFront(GroupPin& pin);

  // Groups.
  // Splices b's ring into a's; false when a = b, they are one group already, or either is not
  // registered.
  bool Merge(PSpace* a, PSpace* b);
  // A store transaction holds `ps` from its merge until the transaction closes (W3).
  void AddTxnHold(const Member& m);
  void ReleaseTxnHold(const Member& m);
  // Pins the group of `ps` (when `serial` is not 0, only the registration it names); false when
  // it is not registered or is being unregistered.
  bool PinGroup(PSpace* ps, std::uint64_t serial, GroupPin& pin);
  // Called with the space locks of the pinned members held: true when the group is still what
  // was pinned and its entry PSpace is not being unregistered. Otherwise the caller releases the
  // locks first and then pins again (PinGroup): the pins must outlast the locks (W4), since a
  // closing PSpace's space is destroyed as soon as its last pin goes.
  bool IsGroupStable(const GroupPin& pin) const;
  // After the pinned group was written (W3): every member forms a group of its own, unless a
  // store transaction holds one of them.
  void Dissolve(const GroupPin& pin);

 private:
  struct Slot {
    std::uint64_t serial = 0;
    PSpace* next = nullptr;  // the ring (W2)
    bool pending = false;
    bool closing = false;
    int pins = 0;
    int txnHolds = 0;
    bool onDirty = false;
    bool onDeletion = false;
    std::list<PSpace*>::iterator dirtyPos;
    std::list<PSpace*>::iterator deletionPos;
  };

  Slot* Find(PSpace* ps) NORV_REQUIRES(mutex_);
  const Slot* Find(PSpace* ps) const NORV_REQUIRES(mutex_);
  // The ring of `ps`, `ps` first.
  std::vector<PSpace*> RingOf(PSpace* ps) NORV_REQUIRES(mutex_);
  void PinMembers(GroupPin& pin) NORV_REQUIRES(mutex_);
  void UnpinMembers(GroupPin& pin) NORV_REQUIRES(mutex_);
  void Unpin(GroupPin& pin) NORV_EXCLUDES(mutex_);

  mutable Mutex mutex_{lock_ranks::kWriterRegistry};
  CondVar unpinned_;
  std::uint64_t nextSerial_ NORV_GUARDED_BY(mutex_) = 1;
  std::unordered_map<PSpace*, Slot> slots_ NORV_GUARDED_BY(mutex_);
  std::list<PSpace*> dirty_ NORV_GUARDED_BY(mutex_);
  std::list<PSpace*> deletion_ NORV_GUARDED_BY(mutex_);
};

}  // namespace norv
