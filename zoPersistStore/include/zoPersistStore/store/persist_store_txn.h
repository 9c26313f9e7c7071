#pragma once
// Store transactions: the scope in which an application opens PSpaces and changes them so that
// the writer stores those changes in one store-file transaction. PersistStore::OpenTxn creates
// one, Close frees it; OpenPSpaceTxn / PSpaceTxnScope do the same for the thread's current
// PSpace. PSpaceLockMode names a PSpace and the mode of its lock.
//
// Thread-safety summary: a transaction is used by one thread at a time, which holds the space
// locks of the PSpaces named in its lock modes. A transaction writes nothing itself.

#include <sys/types.h>

#include "zoLss/lss_settings.h"
#include "zoObject/cspace_lock.h"
#include "zoUtils/export.h"
#include "zoUtils/xvector.h"

namespace norv {

class PersistStore;
class PSpace;

// A PSpace named by a store transaction, with the mode in which the caller holds its lock
// (CSLM_WRITE marks a writing transaction).
struct PSpaceLockMode {
  PSpace* pspace = nullptr;
  ECSpaceLockMode mode = CSLM_READ;
};

// A store transaction: the scope in which an application opens PSpaces and works on them. It
// holds the space lock of every PSpace opened through it until it closes, and it merges the
// PSpaces it names or opens into one transaction group, which the writer later writes in one
// store-file transaction. It writes nothing itself.
//
// Created by PersistStore::OpenTxn, freed by Close. Used by one thread at a time; the caller
// holds the locks of the PSpaces named in the lock modes.
class NORV_API PersistStoreTxn {
 public:
  PersistStoreTxn(PersistStore& store, const PSpaceLockMode* modes, ssize_t count);
  PersistStoreTxn(const PersistStoreTxn&) = delete;
  PersistStoreTxn& operator=(const PersistStoreTxn&) = delete;

  // Opens (PersistStore::OpenPSpace) and locks the PSpace (mode 1), joining it to this
  // transaction's group. Throws what opening throws; the transaction stays valid.
  PSpace* OpenPSpace(const char* name, EOpenMode mode, CSpace* cs = nullptr);
  // Moves everything of `src` into `dst` (PSpace::Transfer).
  void TransferPSpace(PSpace* dst, PSpace* src);
  // Does nothing: PSpaces are not destroyed through transactions.
  bool DestroyPSpace(const char*) { return false; }
  PersistStore* GetPersistStore() const { return store_; }
  bool IsExclusive() const { return exclusive_; }
  // Unlocks the PSpaces opened through the transaction, in order of opening, and frees it.
  void Close();

 private:
  ~PersistStoreTxn() = default;
  void OnOpenPSpace(PSpace* p);
  // Keeps the group of `p` from being dissolved until Close (once per PSpace).
  void Hold(PSpace* p);

  struct Held {
    PSpace* pspace;
    std::uint64_t serial;  // the PSpace's registration with the writer
  };

  PersistStore* store_;
  bool exclusive_ = false;
  xvector<PSpaceLockMode> modes_;
  xvector<PSpace*> opened_;
  // The PSpaces this transaction merged or opened: their groups stay whole until it closes, so
  // that all it changes in them is written in one store-file transaction.
  xvector<Held> held_;
};

NORV_API void Close(PersistStoreTxn* txn);
NORV_API PersistStore* GetPersistStore(PersistStoreTxn* txn);
NORV_API PSpace* OpenPSpace(PersistStoreTxn* txn, const char* name, EOpenMode mode, CSpace* cs);
NORV_API void TransferPSpace(PersistStoreTxn* txn, PSpace* dst, PSpace* src);
NORV_API bool DestroyPSpace(PersistStoreTxn* txn, const char* name);

// Locks the thread's current PSpace in `mode` and returns a transaction naming it; without a
// current PSpace, locks the thread's current space and returns null.
NORV_API PersistStoreTxn* OpenPSpaceTxn(ECSpaceLockMode mode);
// Ends what OpenPSpaceTxn began (null included). The thread's current PSpace or space must be
// the one it was at the open.
NORV_API void ClosePSpaceTxn(PersistStoreTxn* txn);

// OpenPSpaceTxn for a scope. Work inside it should not let exceptions leave the scope: when one
// does, its end reports a failed assertion, then still closes the transaction and unlocks.
// The end unlocks the space the scope locked, whatever PSpace is current by then, and never
// throws: a close or unlock that fails (the body unlocked the space itself) is reported as a
// failed assertion.
class NORV_API PSpaceTxn {
 public:
  explicit PSpaceTxn(ECSpaceLockMode mode = CSLM_WRITE);
  ~PSpaceTxn();
  PSpaceTxn(const PSpaceTxn&) = delete;
  PSpaceTxn& operator=(const PSpaceTxn&) = delete;
  PersistStoreTxn* Get() const { return txn_; }

 private:
  CSpace* cs_;  // the space the scope locked
  PersistStoreTxn* txn_;
};

// Calls Close on the held transaction at the end of the scope.
template <class T>
class AutoCloser2 {
 public:
  explicit AutoCloser2(T* p) : p_(p) {}
  ~AutoCloser2() {
    if (p_ != nullptr) p_->Close();
  }
  AutoCloser2(const AutoCloser2&) = delete;
  AutoCloser2& operator=(const AutoCloser2&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_;
};

}  // namespace norv
