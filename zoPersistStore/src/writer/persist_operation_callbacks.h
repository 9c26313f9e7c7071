#pragma once

#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// The library's answer to the runtime's change reports, which makes persistence automatic: a
// change to a persistent object marks it dirty; a transient object stored into a persistent
// reference of a persistent object becomes persistent with an OID affiliated with its owner's
// (with everything transient it reaches); an object whose owning reference is overwritten or
// deleted is queued, with what it owns, for permanent deletion. The runtime's transactions on a
// PSpace's space are bracketed by store transactions, so their PSpaces are written together.
//
// One instance serves the process (stateless). Every operation runs on the changing thread,
// which holds the owner's space lock.
class NORV_API PersistOperationCallbacks : public IOperationCallBacks {
 public:
  void SetThreadLocalStorage(CSpace* cs) override;
  void OnBeginTransaction(CSpace* cs) override;
  void OnEndTransaction(CSpace* cs) override;
  void OnBeforeAssignValue(const AssignValue_params& p) override;
  void OnAfterAssignValueWithoutPrefs(const AssignValue_params& p) override;
  void OnAfterAssignValueWithPrefs(const AssignValue_params& p) override;
  void OnAssignPref(const AssignPref_params& p) override;
  bool OnOffsetValue(const OffsetValue_params& p) override;
  void OnCreateIntoVector(const CreateIntoVector_params& p) override;
  void OnDeleteFromVector(const DeleteFromVector_params& p) override;
  void OnCreateIntoMVector(const CreateIntoMVector_params& p) override;
  void OnDeleteFromMVector(const DeleteFromMVector_params& p) override;
  void OnSetInsert(const AssignValue_params& p) override;
  void OnSetDelete(const AssignValue_params& p) override;
  void OnInsertIntoMSet(const InsertIntoMSet_params& p) override;
  void OnDeleteFromMSet(const DeleteFromMSet_params& p) override;

 protected:
  ~PersistOperationCallbacks() = default;

 private:
  bool MarkAsPersistent(const FieldParams& p);
};

// The process's instance.
NORV_API IOperationCallBacks* GetPersistOperationCallbacks();
// Installs the library's callbacks (SetOperationCallBacks). Opening a store does so when no
// callbacks are installed.
NORV_API void RegisterPersistOperationCallbacks();

}  // namespace norv
