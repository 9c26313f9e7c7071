/*
 * Keeps one process-wide IOperationCallBacks hook and brackets transactions on a space.
 * BeginTransaction locks the space, makes it the thread's current space, notifies the hook and
 * pushes a record onto a per-thread stack. EndTransaction pops that record, notifies the hook,
 * restores the earlier current space and unlocks. The default hook methods do nothing, except
 * OnAssignPref, which copies the new reference words, and OnOffsetValue, which returns false. The
 * detail helpers compare persistent references by address or object id and build range errors.
 */
#include "zoObject/operation_callbacks.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <string>

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/mutation.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/tracer.h"

namespace norv {

namespace {
std::atomic<IOperationCallBacks*> gCallBacks{nullptr};

// The thread's open transactions: the space and the current space before it began.
struct OpenTransaction {
  CSpace* cs;
  CSpace* previous;
};
// Per-thread stack of open transactions. EndTransaction must name the top entry, so nested
// transactions on one thread close innermost first.
thread_local xvector<OpenTransaction> tTransactions;
}  // namespace

void IOperationCallBacks::SetThreadLocalStorage(CSpace*) {}
void IOperationCallBacks::OnBeginTransaction(CSpace*) {}
void IOperationCallBacks::OnEndTransaction(CSpace*) {}
void IOperationCallBacks::OnBeforeAssignValue(const AssignValue_params&) {}
void IOperationCallBacks::OnAfterAssignValueWithoutPrefs(const AssignValue_params&) {}
void IOperationCallBacks::OnAfterAssignValueWithPrefs(const AssignValue_params&) {}
// The default stores the reference by copying sizeof(detail::PrefWords) bytes from newValue into
// field.
void IOperationCallBacks::OnAssignPref(const AssignPref_params& p) {
  std::memcpy(p.field, p.newValue, sizeof(detail::PrefWords));
}
bool IOperationCallBacks::OnOffsetValue(const OffsetValue_params&) { return false; }
void IOperationCallBacks::OnCreateIntoVector(const CreateIntoVector_params&) {}
void IOperationCallBacks::OnDeleteFromVector(const DeleteFromVector_params&) {}
void IOperationCallBacks::OnCreateIntoMVector(const CreateIntoMVector_params&) {}
void IOperationCallBacks::OnDeleteFromMVector(const DeleteFromMVector_params&) {}
void IOperationCallBacks::OnSetInsert(const AssignValue_params&) {}
void IOperationCallBacks::OnSetDelete(const AssignValue_params&) {}
void IOperationCallBacks::OnInsertIntoMSet(const InsertIntoMSet_params&) {}
void IOperationCallBacks::OnDeleteFromMSet(const DeleteFromMSet_params&) {}

IOperationCallBacks* SetOperationCallBacks(IOperationCallBacks* callbacks) {
  return gCallBacks.exchange(callbacks);
}

IOperationCallBacks* GetOperationCallBacks() { return gCallBacks.load(std::memory_order_acquire); }

void BeginTransaction(CSpace* cs, ECSpaceLockMode mode) {
  if (cs == nullptr) throw NorvSystemException("BeginTransaction: null CSpace");
  Lock(cs, mode);
  CSpace* previous = GetThreadCSpace();
  SetThreadCSpace(cs);
  // If the hook throws, the current space and the lock are restored and no record is pushed. The
  // caller then has no transaction to end.
  try {
    if (IOperationCallBacks* cb = GetOperationCallBacks()) {
      cb->SetThreadLocalStorage(cs);
      cb->OnBeginTransaction(cs);
    }
  } catch (...) {
    SetThreadCSpace(previous);
    Unlock(cs);
    throw;
  }
  tTransactions.push_back({cs, previous});
}

void EndTransaction(CSpace* cs) {
  if (tTransactions.empty() || tTransactions.back().cs != cs) {
    throw NorvSystemException("EndTransaction: not the thread's innermost transaction");
  }
  const OpenTransaction t = tTransactions.back();
  tTransactions.pop_back();
  // The first exception from either hook call is kept and rethrown only after the previous space
  // is restored and the lock released, so a failing hook does not leave the space locked.
  std::exception_ptr failure;
  IOperationCallBacks* cb = GetOperationCallBacks();
  try {
    if (cb != nullptr) cb->OnEndTransaction(cs);
  } catch (...) {
    failure = std::current_exception();
  }
  SetThreadCSpace(t.previous);
  try {
    // The hook is told of the restored space only when there was one; ending an outermost
    // transaction leaves it unnotified.
    if (cb != nullptr && t.previous != nullptr) cb->SetThreadLocalStorage(t.previous);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  Unlock(cs);
  if (failure) std::rethrow_exception(failure);
}

// Any exception, including the not-innermost error, is written to the tracer and dropped.
void EndTransactionNoThrow(CSpace* cs) noexcept {
  try {
    EndTransaction(cs);
  } catch (const std::exception& e) {
    TracerX t;
    t << "EndTransaction failed: " << e.what();
  } catch (...) {
    TracerX t;
    t << "EndTransaction failed with an unknown exception";
  }
}

namespace detail {

uint64_t EffectiveOid(const PrefWords& w) {
  // A stored oid wins, and no oid with no object gives 0. Otherwise the oid is read from the
  // object's persistence state through its table.
  if (w.oid != 0 || w.object == nullptr) return w.oid;
  const auto* table = static_cast<const IPersistable::Table*>(w.table);
  return table->GetPersistObjState(w.object).oid;
}

bool SamePrefTarget(const PrefWords& a, const PrefWords& b) {
  // A reference is null only with both no oid and no object. Two nulls are equal; a null and a
  // non-null never are.
  const bool aNull = a.oid == 0 && a.object == nullptr;
  const bool bNull = b.oid == 0 && b.object == nullptr;
  if (aNull || bNull) return aNull && bNull;
  if (a.object != nullptr && a.object == b.object) return true;
  const uint64_t aOid = EffectiveOid(a);
  // Unequal addresses match only on equal nonzero oids, so two objects that both report oid 0
  // differ.
  return aOid != 0 && aOid == EffectiveOid(b);
}

// For example, ThrowRange("Erase", 5, 2, 6) throws "Erase: index 5 count 2 out of range (size 6)".
void ThrowRange(const char* what, size_t index, size_t count, size_t size) {
  throw NorvSystemException(xstring(what) + ": index " + std::to_string(index) + " count " +
                            std::to_string(count) + " out of range (size " + std::to_string(size) +
                            ")");
}

}  // namespace detail
}  // namespace norv
