/*
 * Holds and merges the transaction groups of the PSpaces a store transaction touches, and pairs
 * store transactions with space locks. A PersistStoreTxn holds each of its PSpaces in the group
 * manager. Once a mode is a write or a PSpace is opened, it merges their groups into one. Close
 * releases the holds, unlocks the spaces of the PSpaces it opened and deletes the transaction.
 * OpenPSpaceTxn locks before it opens and ClosePSpaceTxn unlocks after closing; PSpaceTxn pairs
 * them by scope.
 */
#include "zoPersistStore/store/persist_store_txn.h"

#include "writer/pspace_txn_group_mgr.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

PersistStoreTxn::PersistStoreTxn(PersistStore& store, const PSpaceLockMode* modes, ssize_t count)
    : store_(&store) {
  for (ssize_t i = 0; i < count; ++i) {
    modes_.push_back(modes[i]);
    if (modes[i].mode == CSLM_WRITE) exclusive_ = true;
  }
  // One write mode makes the transaction exclusive: every listed PSpace is held now and merged
  // into the group of the first.
  if (exclusive_) {
    for (const PSpaceLockMode& m : modes_) Hold(m.pspace);
    for (std::size_t i = 1; i < modes_.size(); ++i) {
      store_->GetPSpaceTxnGroupMgr().MergeTwoPSpaceTxnGroups(modes_[0].pspace, modes_[i].pspace);
    }
  }
}

void PersistStoreTxn::Hold(PSpace* p) {
  // Null and already held PSpaces are skipped, so each is held, and released in Close, once.
  if (p == nullptr) return;
  for (const Held& h : held_) {
    if (h.pspace == p) return;
  }
  Held h{p, 0};
  store_->GetPSpaceTxnGroupMgr().HoldForTxn(p, h.serial);
  held_.push_back(h);
}

PSpace* PersistStoreTxn::OpenPSpace(const char* name, EOpenMode mode, CSpace* cs) {
  PSpace* p = store_->OpenPSpace(name, mode, cs);
  OnOpenPSpace(p);
  return p;
}

void PersistStoreTxn::OnOpenPSpace(PSpace* p) {
  Lock(p->GetCSpace(), CSLM_WRITE);
  PSpaceTxnGroupMgr& groups = store_->GetPSpaceTxnGroupMgr();
  // PSpaces listed only with other modes were not held at construction; opening one makes the
  // transaction exclusive, so they are held now.
  if (!exclusive_) {
    for (const PSpaceLockMode& m : modes_) Hold(m.pspace);
  }
  Hold(p);
  // The new PSpace joins the first opened one's group, else the first listed mode's; with neither,
  // its group is merged with every listed PSpace's.
  if (!opened_.empty()) {
    groups.MergeTwoPSpaceTxnGroups(opened_.front(), p);
  } else if (exclusive_) {
    groups.MergeTwoPSpaceTxnGroups(modes_[0].pspace, p);
  } else {
    exclusive_ = true;
    for (const PSpaceLockMode& m : modes_) groups.MergeTwoPSpaceTxnGroups(p, m.pspace);
  }
  opened_.push_back(p);
}

void PersistStoreTxn::TransferPSpace(PSpace* dst, PSpace* src) { dst->Transfer(*src); }

void PersistStoreTxn::Close() {
  for (const Held& h : held_) store_->GetPSpaceTxnGroupMgr().ReleaseFromTxn(h.pspace, h.serial);
  for (PSpace* p : opened_) Unlock(p->GetCSpace());
  // The pointer must not be used after Close.
  delete this;
}

void Close(PersistStoreTxn* txn) { txn->Close(); }
PersistStore* GetPersistStore(PersistStoreTxn* txn) { return txn->GetPersistStore(); }
PSpace* OpenPSpace(PersistStoreTxn* txn, const char* name, EOpenMode mode, CSpace* cs) {
  return txn->OpenPSpace(name, mode, cs);
}
void TransferPSpace(PersistStoreTxn* txn, PSpace* dst, PSpace* src) {
  txn->TransferPSpace(dst, src);
}
bool DestroyPSpace(PersistStoreTxn* txn, const char* name) { return txn->DestroyPSpace(name); }

PersistStoreTxn* OpenPSpaceTxn(ECSpaceLockMode mode) {
  PSpace* p = GetThreadPSpace();
  if (p == nullptr) {
    CSpace* cs = GetThreadCSpace();
    if (cs == nullptr) throw NorvSystemException("OpenPSpaceTxn: no current PSpace or space");
    // With no current PSpace only the space is locked and null returned; ClosePSpaceTxn reads null
    // as "unlock the thread's space".
    Lock(cs, mode);
    return nullptr;
  }
  Lock(p->GetCSpace(), mode);
  try {
    const PSpaceLockMode m{p, mode};
    return p->GetPersistStore()->OpenTxn(&m, 1);
  } catch (...) {
    // The lock was taken first, so it is released when opening the transaction throws.
    Unlock(p->GetCSpace());
    throw;
  }
}

void ClosePSpaceTxn(PersistStoreTxn* txn) {
  if (txn == nullptr) {
    Unlock(GetThreadCSpace());
    return;
  }
  txn->Close();
  // Unlocks through the thread's current PSpace, which must still be the one the transaction was
  // opened on.
  Unlock(GetThreadPSpace()->GetCSpace());
}

namespace {
CSpace* SpaceOfThreadPSpaceTxn() {
  PSpace* p = GetThreadPSpace();
  return p != nullptr ? p->GetCSpace() : GetThreadCSpace();
}
}  // namespace

PSpaceTxn::PSpaceTxn(ECSpaceLockMode mode)
    : cs_(SpaceOfThreadPSpaceTxn()), txn_(OpenPSpaceTxn(mode)) {}

PSpaceTxn::~PSpaceTxn() {
  AbortOnUncaughtException();
  if (txn_ != nullptr) {
    try {
      txn_->Close();
    } catch (...) {
      TraceAssertionError(__FILE__, "PSpaceTxn: closing its store transaction threw", __LINE__);
    }
  }
  // Unlocks the space recorded at construction; failures are traced, as a destructor must not
  // throw.
  try {
    Unlock(cs_);
  } catch (...) {
    TraceAssertionError(__FILE__, "PSpaceTxn: unlocking its space threw", __LINE__);
  }
}

}  // namespace norv
