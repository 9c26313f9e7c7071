#pragma once

#include <mutex>

#include "zoPersistStore/containers/xdeque.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class PSpace;

// The two links a PSpace carries for one list.
struct PSpaceListLinks {
  PSpace* prev = nullptr;
  PSpace* next = nullptr;
  bool listed = false;
};

// A store-wide intrusive list of PSpaces (the dirty-PSpace list, and the list of PSpaces with
// queued deletions), each PSpace on it at most once. The links live in the PSpaces; `links`
// selects which of their link pairs this list uses.
// Thread-safety: every operation under the list's own mutex, except Front.
class NORV_API PSpaceList {
 public:
  using LinksOf = PSpaceListLinks& (*)(PSpace*);
  explicit PSpaceList(LinksOf links) : links_(links) {}
  PSpaceList(const PSpaceList&) = delete;
  PSpaceList& operator=(const PSpaceList&) = delete;

  // Appends `ps`; does nothing when it is listed already.
  void PushBack(PSpace* ps);
  // Unlinks `ps`; does nothing when it is not listed.
  void Remove(PSpace* ps);
  void Clear();
  PSpace* TryPopFront();
  void CopyIntoDeque(xdeque<PSpace*, 512>& out) const;
  bool Contains(PSpace* ps) const;
  // Read without the mutex: the caller serialises with every change (the writer mutex).
  PSpace* Front() const { return first_; }

 private:
  void Unlink(PSpace* ps);

  LinksOf links_;
  mutable std::mutex mutex_;
  PSpace* first_ = nullptr;
  PSpace* last_ = nullptr;
};

}  // namespace norv
