/*
 * Forwards transaction-group operations to the store's WriterRegistry.
 */
#include "writer/pspace_txn_group_mgr.h"

#include "writer/writer_registry.h"

namespace norv {

bool PSpaceTxnGroupMgr::MergeTwoPSpaceTxnGroups(PSpace* a, PSpace* b) {
  return registry_.Merge(a, b);
}

// The serial is handed back so that ReleaseFromTxn releases only the hold on this same
// registration.
void PSpaceTxnGroupMgr::HoldForTxn(PSpace* ps, std::uint64_t& serial) {
  serial = registry_.SerialOf(ps);
  registry_.AddTxnHold(WriterRegistry::Member{ps, serial});
}

void PSpaceTxnGroupMgr::ReleaseFromTxn(PSpace* ps, std::uint64_t serial) {
  registry_.ReleaseTxnHold(WriterRegistry::Member{ps, serial});
}

}  // namespace norv
