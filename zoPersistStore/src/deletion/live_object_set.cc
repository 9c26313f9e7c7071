#include "deletion/live_object_set.h"

#include "containers/paged_stack.h"
#include "residency/rot.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

// Marks the targets of the visited references gray. A transient target has no OID to mark and
// may be freed between two steps, so it is scanned at once (each once per scan).
class LiveObjectSet::Tracer : public IPrefVisitor {
 public:
  explicit Tracer(LiveObjectSet& set) : set_(set) {}

  void VisitPref(const prefbase& ref) override {
    const OID oid = ref.GetOid();
    if (oid.IsNull()) {
      const ptr<IPersistable> t = ref.GetTransient();
      if (t && transientSeen_.insert(t.object()).second) transients_.push(t);
      return;
    }
    if (set_.marked_.insert(oid.GetValue()).second) set_.gray_.push_back(oid.GetValue());
  }
  void VisitParentPref(const prefbase& ref) override { VisitPref(ref); }

  // The references of `p`, and of the transient objects reached from them.
  void Scan(ptr<IPersistable> p) {
    p.table()->VisitPrefs(p.object(), *this);
    Drain();
  }
  void Drain() {
    while (!transients_.empty()) {
      const ptr<IPersistable> t = transients_.pop();
      t.table()->VisitPrefs(t.object(), *this);
    }
    transientSeen_.clear();
  }

 private:
  LiveObjectSet& set_;
  PagedStack<ptr<IPersistable>, 1024> transients_;
  std::unordered_set<const void*> transientSeen_;
};

void LiveObjectSet::StartCycle() {
  marked_.clear();
  gray_.clear();
  rescan_.clear();
  active_ = true;
  complete_ = false;
  rootsPending_ = true;
  ++cycles_;
}

void LiveObjectSet::Stop() {
  std::unordered_set<std::uint64_t>().swap(marked_);
  std::vector<std::uint64_t>().swap(gray_);
  std::unordered_set<std::uint64_t>().swap(rescan_);
  active_ = false;
  complete_ = false;
  rootsPending_ = false;
}

bool LiveObjectSet::Step(ROT& rot, const std::function<void(IPrefVisitor&)>& visitRoots,
                         std::int64_t budget) {
  if (!active_) return false;
  if (complete_) return true;
  Tracer tracer(*this);
  if (rootsPending_) {
    // Roots are few; they are shaded together. A root added later sets the flag again.
    visitRoots(tracer);
    tracer.Drain();
    rootsPending_ = false;
  }
  while (budget > 0) {
    if (gray_.empty()) {
      if (rescan_.empty()) break;
      gray_.insert(gray_.end(), rescan_.begin(), rescan_.end());
      rescan_.clear();
    }
    const std::uint64_t value = gray_.back();
    gray_.pop_back();
    --budget;
    ++scans_;
    try {
      // Absent or deleted: nothing to scan.
      if (const ptr<IPersistable> p = rot.FindOrLoadLiveObject(OID::FromValue(value))) tracer.Scan(p);
    } catch (...) {
      // (1): the object waits again; the marks its partial scan added are scanned anyway.
      gray_.push_back(value);
      throw;
    }
  }
  complete_ = gray_.empty() && rescan_.empty() && !rootsPending_;
  return complete_;
}

}  // namespace norv
