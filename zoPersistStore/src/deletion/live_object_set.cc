#include "zoPersistStore/deletion/live_object_set.h"

#include "zoPersistStore/containers/paged_stack.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

namespace {

// Marks every object reachable from the visited references, from an explicit stack so that a
// deep structure cannot exhaust the thread's stack. A dangling reference marks its OID only.
class LiveTraceVisitor : public IPrefVisitor {
 public:
  explicit LiveTraceVisitor(std::unordered_set<std::uint64_t>& oids) : oids_(oids) {}

  void VisitPref(const prefbase& ref) override {
    const OID oid = ref.GetOid();
    if (oid.IsNull()) {
      // A transient target cannot be deleted, but what it references may be persistent.
      if (const ptr<IPersistable> t = ref.GetTransient()) work_.push(t);
      return;
    }
    if (!oids_.insert(oid.GetValue()).second) return;
    if (const ptr<IPersistable> p = ref.TryGet()) work_.push(p);
  }
  void VisitParentPref(const prefbase& ref) override { VisitPref(ref); }

  void Drain() {
    while (!work_.empty()) {
      const ptr<IPersistable> p = work_.pop();
      p.table()->VisitPrefs(p.object(), *this);
    }
  }

 private:
  std::unordered_set<std::uint64_t>& oids_;
  PagedStack<ptr<IPersistable>, 1024> work_;
};

}  // namespace

void LiveObjectSet::Refresh(PSpace& ps) {
  if (valid_ && changeCount_ == ps.GetChangeCount()) return;
  oids_.clear();
  LiveTraceVisitor visitor(oids_);
  ps.GetRoots().ForEachRoot([&](const xstring&, const prefbase& ref) {
    visitor.VisitPref(ref);
    visitor.Drain();
  });
  valid_ = true;
  changeCount_ = ps.GetChangeCount();
  ++builds_;
}

}  // namespace norv
