#pragma once

#include <mutex>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class PSpace;

// Transaction groups: the PSpaces changed together by one store transaction, written together
// in one store-file transaction. A group is a ring of PSpaces linked through their
// txnGroupNext; a PSpace alone points to itself.
// Thread-safety: every operation under the manager's mutex, from any thread.
class NORV_API PSpaceTxnGroupMgr {
 public:
  PSpaceTxnGroupMgr() = default;
  PSpaceTxnGroupMgr(const PSpaceTxnGroupMgr&) = delete;
  PSpaceTxnGroupMgr& operator=(const PSpaceTxnGroupMgr&) = delete;

  // Splices b's ring into a's right after a; false when they are one PSpace or one group.
  bool MergeTwoPSpaceTxnGroups(PSpace* a, PSpace* b);
  // Appends to `v` the other members of the groups of the PSpaces in `v` and dissolves those
  // groups (each PSpace then forms a group of its own).
  void RetrieveGroup(xvector<PSpace*>& v);

 private:
  std::mutex mutex_;
};

}  // namespace norv
