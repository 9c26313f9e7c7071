/*
 * An intrusive doubly linked list of PSpaces: each PSpace's prev, next and listed fields live in
 * its links (links_), so listing and unlisting allocate nothing. Every public operation takes
 * mutex_, and Unlink expects its caller to hold it.
 */
#include "zoPersistStore/writer/pspace_list.h"

namespace norv {

void PSpaceList::PushBack(PSpace* ps) {
  std::lock_guard<std::mutex> lock(mutex_);
  PSpaceListLinks& l = links_(ps);
  // Pushing a PSpace that is already listed keeps its place.
  if (l.listed) return;
  l.listed = true;
  l.prev = last_;
  l.next = nullptr;
  if (last_ != nullptr) {
    links_(last_).next = ps;
  } else {
    first_ = ps;
  }
  last_ = ps;
}

void PSpaceList::Unlink(PSpace* ps) {
  PSpaceListLinks& l = links_(ps);
  if (l.prev != nullptr) {
    links_(l.prev).next = l.next;
  } else {
    first_ = l.next;
  }
  if (l.next != nullptr) {
    links_(l.next).prev = l.prev;
  } else {
    last_ = l.prev;
  }
  // Resets the PSpace's links to their defaults once its neighbours no longer point at it.
  l = PSpaceListLinks{};
}

void PSpaceList::Remove(PSpace* ps) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (links_(ps).listed) Unlink(ps);
}

void PSpaceList::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (first_ != nullptr) Unlink(first_);
}

PSpace* PSpaceList::TryPopFront() {
  std::lock_guard<std::mutex> lock(mutex_);
  PSpace* ps = first_;
  if (ps != nullptr) Unlink(ps);
  return ps;
}

// Appends front to back, after whatever `out` already holds.
void PSpaceList::CopyIntoDeque(xdeque<PSpace*, 512>& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (PSpace* ps = first_; ps != nullptr; ps = links_(ps).next) out.push_back(ps);
}

bool PSpaceList::Contains(PSpace* ps) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_(ps).listed;
}

}  // namespace norv
