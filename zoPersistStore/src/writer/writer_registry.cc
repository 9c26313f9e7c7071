/*
 * Keeps one Slot per registered PSpace in slots_: its serial, ring link, pending and closing
 * flags, pin and hold counts, and iterators into the dirty and deletion lists. Every public method
 * takes mutex_. Groups are circular lists through Slot::next, walked by RingOf. Pins from PinGroup
 * or PinDeletionFront keep slots alive; Unregister marks a slot closing, detaches it, then waits
 * on unpinned_ until UnpinMembers drops its last pin.
 */
#include "writer/writer_registry.h"

#include <algorithm>

namespace norv {

// Pointers into slots_ stay valid while other slots are added, since unordered_map does not move
// its elements; only erasing that slot ends them.
WriterRegistry::Slot* WriterRegistry::Find(PSpace* ps) {
  auto it = slots_.find(ps);
  return it == slots_.end() ? nullptr : &it->second;
}

const WriterRegistry::Slot* WriterRegistry::Find(PSpace* ps) const {
  auto it = slots_.find(ps);
  return it == slots_.end() ? nullptr : &it->second;
}

void WriterRegistry::Register(PSpace* ps) {
  MutexLock lock(mutex_);
  // Re-registering an address starts a fresh slot with a new serial, so Members carrying the old
  // serial stop matching; next = ps makes a ring of one.
  Slot& s = slots_[ps];
  s = Slot{};
  s.serial = nextSerial_++;
  s.next = ps;
}

void WriterRegistry::Unregister(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  if (s == nullptr) return;
  // Set first, so MarkPending, AddToDeletionList, Merge and PinGroup refuse the PSpace while this
  // call waits for pins.
  s->closing = true;
  if (s->onDirty) dirty_.erase(s->dirtyPos);
  if (s->onDeletion) deletion_.erase(s->deletionPos);
  s->onDirty = s->onDeletion = s->pending = false;
  // Bypasses `ps` in its ring. Example: ring A→B→C→A, unregistering B: the walk starts at C,
  // reaches A (whose next is B), and A's next becomes C, leaving A→C→A.
  if (s->next != ps) {
    PSpace* before = s->next;
    while (Find(before)->next != ps) before = Find(before)->next;
    Find(before)->next = s->next;
    s->next = ps;
  }
  // The wait releases mutex_; UnpinMembers wakes it when a closing slot's pins reach zero.
  lock.Wait(unpinned_, [&]() NORV_REQUIRES(mutex_) { return Find(ps)->pins == 0; });
  slots_.erase(ps);
}

std::uint64_t WriterRegistry::SerialOf(PSpace* ps) const {
  MutexLock lock(mutex_);
  const Slot* s = Find(ps);
  return s == nullptr ? 0 : s->serial;
}

void WriterRegistry::MarkPending(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  if (s == nullptr || s->closing || s->pending) return;
  s->pending = true;
  s->onDirty = true;
  // The stored iterator lets ClearPending, Unregister and MoveToBackOfDirtyList reach this entry
  // without searching.
  s->dirtyPos = dirty_.insert(dirty_.end(), ps);
}

void WriterRegistry::ClearPending(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  if (s == nullptr || !s->pending) return;
  s->pending = false;
  if (s->onDirty) dirty_.erase(s->dirtyPos);
  s->onDirty = false;
}

bool WriterRegistry::IsPending(PSpace* ps) const {
  MutexLock lock(mutex_);
  const Slot* s = Find(ps);
  return s != nullptr && s->pending;
}

bool WriterRegistry::AnyPending(const GroupPin& pin) const {
  MutexLock lock(mutex_);
  for (PSpace* ps : pin.members_) {
    const Slot* s = Find(ps);
    if (s != nullptr && s->pending) return true;
  }
  return false;
}

std::vector<WriterRegistry::Member> WriterRegistry::DirtyList() const {
  MutexLock lock(mutex_);
  std::vector<Member> out;
  out.reserve(dirty_.size());
  // Find is never null here: Unregister takes a PSpace off dirty_ before its slot is erased.
  for (PSpace* ps : dirty_) out.push_back(Member{ps, Find(ps)->serial});
  return out;
}

void WriterRegistry::MoveToBackOfDirtyList(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  // splice moves the node itself, so dirtyPos stays valid.
  if (s != nullptr && s->onDirty) dirty_.splice(dirty_.end(), dirty_, s->dirtyPos);
}

void WriterRegistry::AddToDeletionList(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  if (s == nullptr || s->closing || s->onDeletion) return;
  s->onDeletion = true;
  s->deletionPos = deletion_.insert(deletion_.end(), ps);
}

void WriterRegistry::RemoveFromDeletionList(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  if (s == nullptr || !s->onDeletion) return;
  deletion_.erase(s->deletionPos);
  s->onDeletion = false;
}

void WriterRegistry::MoveToBackOfDeletionList(PSpace* ps) {
  MutexLock lock(mutex_);
  Slot* s = Find(ps);
  if (s != nullptr && s->onDeletion) deletion_.splice(deletion_.end(), deletion_, s->deletionPos);
}

bool WriterRegistry::IsOnDeletionList(PSpace* ps) const {
  MutexLock lock(mutex_);
  const Slot* s = Find(ps);
  return s != nullptr && s->onDeletion;
}

std::size_t WriterRegistry::DeletionListSize() const {
  MutexLock lock(mutex_);
  return deletion_.size();
}

bool WriterRegistry::PinDeletionFront(GroupPin& pin) {
  MutexLock lock(mutex_);
  // The previous pins are dropped even when the list is empty and false is returned.
  UnpinMembers(pin);
  if (deletion_.empty()) return false;
  pin.members_ = RingOf(deletion_.front());
  PinMembers(pin);
  return true;
}

bool WriterRegistry::Merge(PSpace* a, PSpace* b) {
  MutexLock lock(mutex_);
  Slot* sa = Find(a);
  Slot* sb = Find(b);
  if (a == b || sa == nullptr || sb == nullptr || sa->closing || sb->closing) return false;
  // Walks a's ring; meeting b means both are one group already.
  for (PSpace* p = sa->next; p != a; p = Find(p)->next) {
    if (p == b) return false;
  }
  // Example: rings A→X→A and B→Y→B. beforeB is Y; Y now points to X and A to B, giving A→B→Y→X→A.
  PSpace* beforeB = b;
  while (Find(beforeB)->next != b) beforeB = Find(beforeB)->next;
  Find(beforeB)->next = sa->next;
  sa->next = b;
  return true;
}

void WriterRegistry::AddTxnHold(const Member& m) {
  MutexLock lock(mutex_);
  Slot* s = Find(m.ps);
  // A hold for an older registration at the same address is ignored.
  if (s != nullptr && s->serial == m.serial) ++s->txnHolds;
}

void WriterRegistry::ReleaseTxnHold(const Member& m) {
  MutexLock lock(mutex_);
  Slot* s = Find(m.ps);
  // Never drops below zero.
  if (s != nullptr && s->serial == m.serial && s->txnHolds > 0) --s->txnHolds;
}

std::vector<PSpace*> WriterRegistry::RingOf(PSpace* ps) {
  std::vector<PSpace*> ring{ps};
  // Requires `ps` registered; every member's next leads back to `ps`.
  for (PSpace* p = Find(ps)->next; p != ps; p = Find(p)->next) ring.push_back(p);
  return ring;
}

void WriterRegistry::PinMembers(GroupPin& pin) {
  for (PSpace* ps : pin.members_) ++Find(ps)->pins;
}

void WriterRegistry::UnpinMembers(GroupPin& pin) {
  bool wake = false;
  for (PSpace* ps : pin.members_) {
    Slot* s = Find(ps);
    // Waiters in Unregister are woken only when a closing slot loses its last pin.
    if (--s->pins == 0 && s->closing) wake = true;
  }
  pin.members_.clear();
  if (wake) unpinned_.notify_all();
}

void WriterRegistry::Unpin(GroupPin& pin) {
  // The destructor of an unused pin takes no lock.
  if (pin.members_.empty()) return;
  MutexLock lock(mutex_);
  UnpinMembers(pin);
}

bool WriterRegistry::PinGroup(PSpace* ps, std::uint64_t serial, GroupPin& pin) {
  MutexLock lock(mutex_);
  UnpinMembers(pin);
  const Slot* s = Find(ps);
  // A serial of 0 accepts any registration of `ps`.
  if (s == nullptr || s->closing || (serial != 0 && s->serial != serial)) return false;
  pin.members_ = RingOf(ps);
  PinMembers(pin);
  return true;
}

bool WriterRegistry::RefreshGroup(GroupPin& pin) {
  MutexLock lock(mutex_);
  PSpace* entry = pin.members_.front();
  // A closing entry drops every pin and returns false with an empty pin.
  if (Find(entry)->closing) {
    UnpinMembers(pin);
    return false;
  }
  std::vector<PSpace*> now = RingOf(entry);
  std::vector<PSpace*> was = pin.members_;
  // Compared as sets: the same members reached from the entry in another order still count as
  // stable.
  std::sort(now.begin(), now.end());
  std::sort(was.begin(), was.end());
  if (now == was) return true;
  UnpinMembers(pin);
  // Repins the ring as it is now, so the caller locks and checks it again.
  pin.members_ = RingOf(entry);
  PinMembers(pin);
  return false;
}

void WriterRegistry::Dissolve(const GroupPin& pin) {
  MutexLock lock(mutex_);
  // The rings as they are now: a member being unregistered left its ring meanwhile.
  std::vector<PSpace*> members;
  for (PSpace* ps : pin.members_) {
    // Skips closing members, which left their ring, and members already gathered through another
    // member's ring.
    if (Find(ps)->closing || std::find(members.begin(), members.end(), ps) != members.end()) {
      continue;
    }
    for (PSpace* m : RingOf(ps)) members.push_back(m);
  }
  for (PSpace* ps : members) {
    // One holding member keeps every gathered ring together.
    if (Find(ps)->txnHolds > 0) return;
  }
  // Each member becomes a ring of one.
  for (PSpace* ps : members) Find(ps)->next = ps;
}

}  // namespace norv
