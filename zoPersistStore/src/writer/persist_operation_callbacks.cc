#include "writer/persist_operation_callbacks.h"

#include <algorithm>
#include <vector>

#include "deletion/deletion_queue.h"
#include "writer/allocate_oids_pref_visitor.h"

#include "store/pspace_host.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/prefbase.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

// The owner's PSpace when the changed object is persistent (IPersistable with an OID), else
// null.
PSpace* PersistentOwner(const FieldParams& p, ptr<IPersistable>& owner) {
  owner = qicast<IPersistable>(p.object);
  if (!owner || GetOid(owner).IsNull()) return nullptr;
  return GetAssociatedPSpace(owner);
}

// A dropped reference is queued for sub-tree deletion by its OID alone: binding it would load
// the dropped object for nothing, and would throw for an object deleted meanwhile, so that a
// dangling reference could never be cleared or replaced. A transient object has no OID and
// nothing stored to delete.
void DropReference(PSpace* ps, const prefbase& ref) { ps->GetDQ().DropSubTree(ref.GetOid()); }

// Queues every object the visited references hold for sub-tree deletion.
class PermanentlyDeleteReachablePrefVisitor : public IPrefVisitor {
 public:
  explicit PermanentlyDeleteReachablePrefVisitor(PSpace* ps) : ps_(ps) {}
  void VisitPref(const prefbase& ref) override { DropReference(ps_, ref); }

 private:
  PSpace* ps_;
};

// The OIDs of the visited references' targets (persistent ones only).
class CollectOidsVisitor : public IPrefVisitor {
 public:
  explicit CollectOidsVisitor(std::vector<std::uint64_t>& out) : out_(out) {}
  void VisitPref(const prefbase& ref) override {
    const OID oid = ref.GetOid();
    if (!oid.IsNull()) out_.push_back(oid.GetValue());
  }

 private:
  std::vector<std::uint64_t>& out_;
};

// The references of an assigned value: one that the old value held too uses up one occurrence
// of its target in `old` (it is kept, not dropped, and not new); the others as
// AllocateOidsPrefVisitor. `old` is sorted, so a large vector assigned again costs n log n.
class AssignedValuePrefVisitor : public IPrefVisitor {
 public:
  AssignedValuePrefVisitor(PSpace* ps, std::uint32_t ownerOidLow,
                           const std::vector<std::uint64_t>& old)
      : allocate_(ps, ownerOidLow), old_(old), kept_(old.size(), false) {}
  void Keep() { allocate_.Keep(); }
  void VisitPref(const prefbase& ref) override {
    const OID oid = ref.GetOid();
    if (!oid.IsNull()) {
      auto it = std::lower_bound(old_.begin(), old_.end(), oid.GetValue());
      for (; it != old_.end() && *it == oid.GetValue(); ++it) {
        const auto i = static_cast<std::size_t>(it - old_.begin());
        if (!kept_[i]) {
          kept_[i] = true;
          return;
        }
      }
    }
    allocate_.VisitPref(ref);
  }
  // Calls f(oid) for each target of the old value that the new one did not take up.
  template <class F>
  void ForEachDropped(F f) const {
    for (std::size_t i = 0; i < old_.size(); ++i) {
      if (!kept_[i]) f(OID::FromValue(old_[i]));
    }
  }

 private:
  AllocateOidsPrefVisitor allocate_;
  const std::vector<std::uint64_t>& old_;
  std::vector<bool> kept_;
};

const prefbase& PrefAt(const void* first, std::size_t i) {
  return static_cast<const prefbase*>(first)[i];
}

// Makes a newly referenced element persistent; a persistent one now has one reference more.
// Returns the element's object when it was transient (it is to be told OnCreate), else null.
inline ptr<IPersistable> AdoptElementUntold(PSpace* ps, ptr<IPersistable> owner,
                                            const prefbase& element) {
  const OID oid = element.GetOid();
  if (!oid.IsNull()) {
    ps->GetDQ().NoteReference(oid);
    return nullptr;
  }
  const ptr<IPersistable> child = element.GetBoundPtr();
  if (!child) return nullptr;
  const bool wasTransient = GetOid(child).IsNull();
  ps->DeclareReachable(owner, child, true);
  return wasTransient ? child : nullptr;
}

// AdoptElementUntold, telling a transient element OnCreate.
void AdoptElement(PSpace* ps, ptr<IPersistable> owner, const prefbase& element) {
  if (const ptr<IPersistable> child = AdoptElementUntold(ps, owner, element)) {
    child.table()->OnCreate(child.object(), true);
  }
}

// AdoptElement for each of `count` elements, all checked first. A refusal further down one of
// their sub-trees takes back what the earlier ones made persistent, and comes before any of
// them is told OnCreate.
void AdoptElements(PSpace* ps, ptr<IPersistable> owner, const void* first, std::size_t count) {
  const CheckAdoptableVisitor check(ps);
  for (std::size_t i = 0; i < count; ++i) check.Check(PrefAt(first, i));
  if (count == 1) {
    AdoptElement(ps, owner, PrefAt(first, 0));
    return;
  }
  PSpace::AdoptionScope scope(*ps);
  std::vector<ptr<IPersistable>> created;
  for (std::size_t i = 0; i < count; ++i) {
    if (const ptr<IPersistable> child = AdoptElementUntold(ps, owner, PrefAt(first, i))) {
      created.push_back(child);
    }
  }
  for (const ptr<IPersistable>& child : created) child.table()->OnCreate(child.object(), true);
  scope.Keep();
}

void DeleteElements(PSpace* ps, const void* first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) DropReference(ps, PrefAt(first, i));
}

}  // namespace

void PersistOperationCallbacks::SetThreadLocalStorage(CSpace* cs) {
  if (PSpace* ps = GetPSpaceOfCSpace(cs)) SetThreadPSpace(ps);
}

void PersistOperationCallbacks::OnBeginTransaction(CSpace* cs) {
  PSpace* ps = GetPSpaceOfCSpace(cs);
  if (ps == nullptr) return;
  ps->PushStoreTxn(ps->GetHost().OpenRuntimeTxn(ps));
}

void PersistOperationCallbacks::OnEndTransaction(CSpace* cs) {
  PSpace* ps = GetPSpaceOfCSpace(cs);
  if (ps == nullptr) return;
  if (PersistStoreTxn* txn = ps->PopStoreTxn()) ps->GetHost().CloseTxn(txn);
}

// An assignment of a value that holds references: the targets of the old value are collected
// before it, and after it those the new value no longer holds are dropped, while those it holds
// anew count as new references. A target held by both is neither (so that assigning a value
// again with most of its references unchanged leaves them as they were), and an assignment that
// throws drops nothing: the field still holds the old value.
void PersistOperationCallbacks::OnBeforeAssignValue(const AssignValue_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  if (p.visitPrefs != nullptr) {
    std::vector<std::uint64_t>& old = ps->GetDQ().AssignedValueTargets();
    old.clear();
    CollectOidsVisitor visitor(old);
    p.visitPrefs(visitor, p.value);
  }
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnAfterAssignValueWithoutPrefs(const AssignValue_params&) {}

void PersistOperationCallbacks::OnAfterAssignValueWithPrefs(const AssignValue_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr || p.visitPrefs == nullptr) return;
  // Taken out first: making the new targets persistent may run another assignment.
  std::vector<std::uint64_t> old;
  old.swap(ps->GetDQ().AssignedValueTargets());
  // A refused target throws before anything is adopted or dropped; the field then gets its old
  // value back (AssignValue).
  CheckAdoptableVisitor check(ps);
  p.visitPrefs(check, p.value);
  std::sort(old.begin(), old.end());
  AssignedValuePrefVisitor visitor(ps, GetOid(owner).GetLow(), old);
  p.visitPrefs(visitor, p.value);
  visitor.Keep();
  visitor.ForEachDropped([ps](OID oid) { ps->GetDQ().DropSubTree(oid); });
}

void PersistOperationCallbacks::OnAssignPref(const AssignPref_params& p) {
  prefbase& field = *static_cast<prefbase*>(p.field);
  const prefbase& value = *static_cast<const prefbase*>(p.newValue);
  ptr<IPersistable> owner;
  if (PSpace* ps = PersistentOwner(p, owner)) {
    // Assigning the reference it already holds drops and adds nothing. The new target comes
    // first: when it is refused (an object of another PSpace's space), the field keeps its old
    // target, which must then not have been dropped (it would be deleted while referenced).
    if (field != value) {
      AdoptElement(ps, owner, value);
      if (field) DropReference(ps, field);
    }
    ps->MarkPersistableAsDirtyWithoutTrace(owner);
  }
  field = value;
}

bool PersistOperationCallbacks::OnOffsetValue(const OffsetValue_params& p) {
  return MarkAsPersistent(p);
}

bool PersistOperationCallbacks::MarkAsPersistent(const FieldParams& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return false;
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
  return true;
}

void PersistOperationCallbacks::OnCreateIntoVector(const CreateIntoVector_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  if (p.visitPrefs != nullptr) {
    CheckAdoptableVisitor check(ps);
    p.visitPrefs(check, p.first, p.elementSize, p.count);
    AllocateOidsPrefVisitor visitor(ps, GetOid(owner).GetLow());
    p.visitPrefs(visitor, p.first, p.elementSize, p.count);
    visitor.Keep();
  }
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnDeleteFromVector(const DeleteFromVector_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  if (p.visitPrefs != nullptr) {
    PermanentlyDeleteReachablePrefVisitor visitor(ps);
    p.visitPrefs(visitor, static_cast<const char*>(*p.data) + p.index * p.elementSize,
                 p.elementSize, p.count);
  }
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnCreateIntoMVector(const CreateIntoMVector_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  AdoptElements(ps, owner, p.first, p.count);
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnDeleteFromMVector(const DeleteFromMVector_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  DeleteElements(ps, static_cast<const prefbase*>(*p.data) + p.index, p.count);
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

// A set's element is inserted or erased without an assignment around it: the owner is marked
// here, or the change would never be written. The element's references are new (insert) or
// dropped (erase) like those of an assigned value.
void PersistOperationCallbacks::OnSetInsert(const AssignValue_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  if (p.visitPrefs != nullptr) {
    CheckAdoptableVisitor check(ps);
    p.visitPrefs(check, p.value);
    AllocateOidsPrefVisitor visitor(ps, GetOid(owner).GetLow());
    p.visitPrefs(visitor, p.value);
    visitor.Keep();
  }
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnSetDelete(const AssignValue_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  if (p.visitPrefs != nullptr) {
    PermanentlyDeleteReachablePrefVisitor visitor(ps);
    p.visitPrefs(visitor, p.value);
  }
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnInsertIntoMSet(const InsertIntoMSet_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  AdoptElements(ps, owner, p.first, p.count);
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

void PersistOperationCallbacks::OnDeleteFromMSet(const DeleteFromMSet_params& p) {
  ptr<IPersistable> owner;
  PSpace* ps = PersistentOwner(p, owner);
  if (ps == nullptr) return;
  DeleteElements(ps, p.first, p.count);
  ps->MarkPersistableAsDirtyWithoutTrace(owner);
}

namespace {
class Instance final : public PersistOperationCallbacks {};
Instance& TheInstance() {
  static Instance instance;
  return instance;
}
}  // namespace

IOperationCallBacks* GetPersistOperationCallbacks() { return &TheInstance(); }

void RegisterPersistOperationCallbacks() { SetOperationCallBacks(&TheInstance()); }

}  // namespace norv
