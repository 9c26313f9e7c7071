#pragma once
// Making the transient targets of an owner's references persistent, with OIDs affiliated with
// the owner's.

#include <cstdint>

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

// Each visited reference that holds a transient object makes it (and what it reaches)
// persistent in `ps`, affiliated with `ownerOidLow`. Used under the PSpace's lock.
class AllocateOidsPrefVisitor final : public IPrefVisitor {
 public:
  AllocateOidsPrefVisitor(PSpace* ps, std::uint32_t ownerOidLow)
      : ps_(ps), ownerOidLow_(ownerOidLow) {}
  void VisitPref(const prefbase& ref) override {
    const ptr<IPersistable> t = ref.GetTransient();
    if (!t) return;
    ps_->SetAffiliateOidLow(ownerOidLow_);
    ps_->MakeObjectPersist(t, true);
  }

 private:
  PSpace* ps_;
  std::uint32_t ownerOidLow_;
};

// The same visitor under the name the reachability code of persistent structures uses.
using AllocateOidsReachablePrefVisitor = AllocateOidsPrefVisitor;

}  // namespace norv
