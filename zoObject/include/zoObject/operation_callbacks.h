#pragma once

#include <cstddef>
#include <cstdint>

#include "zoObject/cspace_lock.h"
#include "zoObject/iobject.h"
#include "zoUtils/export.h"

namespace norv {

class CSpace;

// Visits the persistent references inside one value of a type (null when the type holds none).
using PrefVisitFn = void (*)(IPrefVisitor& visitor, const void* value);
// Visits the persistent references inside `count` consecutive elements of `elementSize` bytes.
using PrefArrayVisitFn = void (*)(IPrefVisitor& visitor, const void* first, size_t elementSize,
                                  size_t count);

// Parameter records of the callbacks. Every one starts with the changed object. Persistent
// references ("prefs") are three words: OID, then ptr<IPersistable> (object, table).
struct FieldParams {
  ptr<IObject> object;
};
struct AssignValue_params : FieldParams {
  void* value = nullptr;             // the field (or set element) being assigned
  PrefVisitFn visitPrefs = nullptr;  // the type's pref-visiting function, or null
};
struct AssignPref_params : FieldParams {
  void* field = nullptr;           // the pref being assigned
  const void* newValue = nullptr;  // the pref to copy into it
};
struct OffsetValue_params : FieldParams {
  void* value = nullptr;  // the field being offset
};
struct CreateIntoVector_params : FieldParams {
  void* first = nullptr;  // the first new element (already constructed)
  size_t count = 0;
  PrefArrayVisitFn visitPrefs = nullptr;
  size_t elementSize = 0;
};
struct DeleteFromVector_params : FieldParams {
  void* const* data = nullptr;  // address of the vector's data pointer
  size_t index = 0;             // first deleted element (still present)
  size_t count = 0;
  PrefArrayVisitFn visitPrefs = nullptr;
  size_t elementSize = 0;
};
struct CreateIntoMVector_params : FieldParams {
  void* first = nullptr;  // first new pref (already inserted)
  size_t count = 0;
};
struct DeleteFromMVector_params : FieldParams {
  void* const* data = nullptr;  // address of the vector's data pointer
  size_t index = 0;             // first deleted pref (still present)
  size_t count = 0;
};
struct InsertIntoMSet_params : FieldParams {
  void* first = nullptr;  // first inserted pref (already inserted)
  size_t count = 0;
};
struct DeleteFromMSet_params : FieldParams {
  void* first = nullptr;  // first deleted pref (still present)
  size_t count = 0;
};

// What the runtime tells an installed library about changes to reflected objects (mutation.h)
// and about its transactions. Each call is made on the thread that makes the change, which
// holds the owner's space lock. Order per mutation:
//   field:       OnBeforeAssignValue, assignment, OnAfterAssignValueWith[out]Prefs
//   pref field:  OnAssignPref, which performs the assignment itself (copies the three words)
//   offset:      OnOffsetValue, then the change
//   insertions:  the insertion, then OnCreateIntoVector / OnCreateIntoMVector / OnSetInsert /
//                OnInsertIntoMSet on the new elements
//   deletions:   OnDeleteFromVector / OnDeleteFromMVector / OnSetDelete / OnDeleteFromMSet on
//                the elements still present, then the deletion
// A callback that throws before the change leaves the object unchanged; one that throws after
// leaves the change made. SetThreadLocalStorage(cs) is called when a thread starts working on a
// space for the runtime: at the start of the space's collector thread and in BeginTransaction
// (before OnBeginTransaction), and with the previous space (when not null) in EndTransaction.
// The virtual operations are declared in their slot order; the defaults do nothing, except
// OnAssignPref, which copies the three words.
class NORV_API IOperationCallBacks {
 public:
  virtual void SetThreadLocalStorage(CSpace* cs);
  virtual void OnBeginTransaction(CSpace* cs);
  virtual void OnEndTransaction(CSpace* cs);
  virtual void OnBeforeAssignValue(const AssignValue_params& p);
  virtual void OnAfterAssignValueWithoutPrefs(const AssignValue_params& p);
  virtual void OnAfterAssignValueWithPrefs(const AssignValue_params& p);
  virtual void OnAssignPref(const AssignPref_params& p);
  virtual bool OnOffsetValue(const OffsetValue_params& p);
  virtual void OnCreateIntoVector(const CreateIntoVector_params& p);
  virtual void OnDeleteFromVector(const DeleteFromVector_params& p);
  virtual void OnCreateIntoMVector(const CreateIntoMVector_params& p);
  virtual void OnDeleteFromMVector(const DeleteFromMVector_params& p);
  virtual void OnSetInsert(const AssignValue_params& p);
  virtual void OnSetDelete(const AssignValue_params& p);
  virtual void OnInsertIntoMSet(const InsertIntoMSet_params& p);
  virtual void OnDeleteFromMSet(const DeleteFromMSet_params& p);

 protected:
  ~IOperationCallBacks() = default;
};

// Installs the callbacks (null: none) and returns the previous ones. Any thread; install before
// other threads mutate objects.
NORV_API IOperationCallBacks* SetOperationCallBacks(IOperationCallBacks* callbacks);
NORV_API IOperationCallBacks* GetOperationCallBacks();

// Begins a transaction of the runtime on `cs`: locks it in `mode` (re-entrant), makes it the
// thread's current space, calls SetThreadLocalStorage(cs) and OnBeginTransaction(cs). When a
// callback throws, the lock and the thread's space are restored and the exception propagates.
NORV_API void BeginTransaction(CSpace* cs, ECSpaceLockMode mode = CSLM_TRANSACTION);
// Ends the innermost transaction of the thread, which must be on `cs` (NorvSystemException
// otherwise): OnEndTransaction(cs), restores the previous current space (and
// SetThreadLocalStorage of it when not null), unlocks — the last two also when the callback
// throws.
NORV_API void EndTransaction(CSpace* cs);

// As EndTransaction; an exception of the callback is reported on the trace stream instead.
NORV_API void EndTransactionNoThrow(CSpace* cs) noexcept;

// A transaction for a scope.
class CSpaceTransaction {
 public:
  explicit CSpaceTransaction(CSpace* cs, ECSpaceLockMode mode = CSLM_TRANSACTION) : cs_(cs) {
    BeginTransaction(cs_, mode);
  }
  ~CSpaceTransaction() { EndTransactionNoThrow(cs_); }
  CSpaceTransaction(const CSpaceTransaction&) = delete;
  CSpaceTransaction& operator=(const CSpaceTransaction&) = delete;

 private:
  CSpace* const cs_;
};

}  // namespace norv
