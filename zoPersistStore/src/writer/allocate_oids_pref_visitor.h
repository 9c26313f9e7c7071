#pragma once
// Making the transient targets of an owner's references persistent, with OIDs affiliated with
// the owner's.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "deletion/deletion_queue.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

// For references just stored (or that may have been: an object traced on write): each visited
// reference that holds a transient object makes it (and what it reaches) persistent in `ps`,
// affiliated with `ownerOidLow`; one to a persistent object notes it shared in the deletion
// queue. Used under the PSpace's lock.
// Whatever it made persistent is transient again when the visitor goes without Keep() (its
// PSpace::AdoptionScope lives as long as the visitor): call Keep() once the visit succeeded.
class AllocateOidsPrefVisitor final : public IPrefVisitor {
 public:
  AllocateOidsPrefVisitor(PSpace* ps, std::uint32_t ownerOidLow)
      : ps_(ps), ownerOidLow_(ownerOidLow), scope_(*ps) {}
  void Keep() { scope_.Keep(); }
  void VisitPref(const prefbase& ref) override {
    const OID oid = ref.GetOid();
    if (!oid.IsNull()) {
      ps_->GetDQ().NoteReference(oid);
      return;
    }
    const ptr<IPersistable> t = ref.GetTransient();
    if (!t) return;
    ps_->SetAffiliateOidLow(ownerOidLow_);
    ps_->MakeObjectPersist(t, true);
  }

 private:
  PSpace* ps_;
  std::uint32_t ownerOidLow_;
  PSpace::AdoptionScope scope_;
};

// The check that goes before AllocateOidsPrefVisitor when a change must not take effect in part:
// a visited reference holding a transient object that cannot become persistent in `ps` (one of
// another PSpace's space) throws what making it persistent would throw, before anything of the
// change was made persistent or stored.
class CheckAdoptableVisitor final : public IPrefVisitor {
 public:
  explicit CheckAdoptableVisitor(const PSpace* ps) : ps_(ps) {}
  void VisitPref(const prefbase& ref) override { Check(ref); }
  void Check(const prefbase& ref) const {
    if (!ref.GetOid().IsNull()) return;
    const ptr<IPersistable> t = ref.GetBoundPtr();
    if (t && t.table()->GetPersistObjState(t.object()).oid == 0) ps_->CheckCanBecomePersistent(t);
  }

 private:
  const PSpace* ps_;
};

// As CheckAdoptableVisitor, for the whole transient sub-tree below each visited reference:
// for a change that cannot be taken back part-way once it has begun (a B+ tree insertion that
// splits nodes), so every object it would make persistent is checked first. Walks each new
// transient object once more than making it persistent does.
class CheckSubTreesAdoptableVisitor final : public IPrefVisitor {
 public:
  explicit CheckSubTreesAdoptableVisitor(const PSpace* ps) : ps_(ps) {}
  void VisitPref(const prefbase& ref) override {
    Push(ref);
    while (!work_.empty()) {
      const ptr<IPersistable> t = work_.back();
      work_.pop_back();
      ps_->CheckCanBecomePersistent(t);
      t.table()->VisitPrefs(t.object(), pushVisitor_);
    }
  }

 private:
  void Push(const prefbase& ref) {
    if (!ref.GetOid().IsNull()) return;
    const ptr<IPersistable> t = ref.GetBoundPtr();
    if (!t || t.table()->GetPersistObjState(t.object()).oid != 0) return;
    if (seen_.insert(t.object()).second) work_.push_back(t);
  }
  struct PushVisitor final : IPrefVisitor {
    explicit PushVisitor(CheckSubTreesAdoptableVisitor& o) : owner(o) {}
    void VisitPref(const prefbase& ref) override { owner.Push(ref); }
    CheckSubTreesAdoptableVisitor& owner;
  };

  const PSpace* ps_;
  std::unordered_set<const void*> seen_;
  std::vector<ptr<IPersistable>> work_;
  PushVisitor pushVisitor_{*this};
};

// The same visitor under the name the reachability code of persistent structures uses.
using AllocateOidsReachablePrefVisitor = AllocateOidsPrefVisitor;

}  // namespace norv
