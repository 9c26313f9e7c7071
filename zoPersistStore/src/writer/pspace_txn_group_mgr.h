#pragma once
// PSpaceTxnGroupMgr: the transaction groups of a store's PSpaces, which the writer writes one
// store-file transaction each (PersistStore::GetPSpaceTxnGroupMgr). Any thread; merges from a
// thread that holds the space locks of both PSpaces.

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class PSpace;
class WriterRegistry;

// Transaction groups: the PSpaces changed together by one store transaction, written together
// in one store-file transaction by the writer, which keeps the groups (DosWriter).
// Thread-safety: any thread; merges are expected from a thread that holds the space locks of
// both PSpaces (a store transaction), so that a group being written never changes.
class NORV_API PSpaceTxnGroupMgr {
 public:
  explicit PSpaceTxnGroupMgr(WriterRegistry& registry) : registry_(registry) {}
  PSpaceTxnGroupMgr(const PSpaceTxnGroupMgr&) = delete;
  PSpaceTxnGroupMgr& operator=(const PSpaceTxnGroupMgr&) = delete;

  // Joins the groups of `a` and `b`; false when they are one PSpace or one group already, or
  // either is closed.
  bool MergeTwoPSpaceTxnGroups(PSpace* a, PSpace* b);
  // A store transaction holds `ps` until it closes: its group is not dissolved meanwhile, so
  // that everything the transaction changes in the group is written together.
  void HoldForTxn(PSpace* ps, std::uint64_t& serial);
  void ReleaseFromTxn(PSpace* ps, std::uint64_t serial);

 private:
  WriterRegistry& registry_;
};

}  // namespace norv
