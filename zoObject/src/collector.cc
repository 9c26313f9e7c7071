// Mark and sweep of one space. Runs under the space lock (invariant (2) of cspace.h).
#include <exception>
#include <utility>

#include "cspace_internal.h"
#include "zoUtils/tracer.h"

namespace norv {

namespace {

ObjSysState& SysState(ptr<const IObject> p) { return p.table()->GetSysState(p.object()); }

// The bits of a collector word that hold in `epoch`'s collection: none when an earlier one
// wrote it.
uint32_t BitsIn(uint32_t gcState, uint32_t epoch) {
  return (gcState >> kGcEpochShift) == epoch ? gcState & ((1u << kGcEpochShift) - 1) : 0;
}

// What a collection evicts down to: an eighth below the budget, so that a space that went over
// its budget by loading objects can load that much again before the next collection is due
// (stopping at the budget itself would start a collection for every few objects loaded).
int64_t EvictionTarget(int64_t budget) { return budget - budget / 8; }

// Marks from the roots; decides eviction of persistent references once per target.
class MarkVisitor final : public IObjectVisitor {
 public:
  MarkVisitor(CSpace* cs, uint32_t epoch)
      : index_(cs->index_),
        epoch_(epoch),
        remaining_(cs->evictableBytes_.load()),
        target_(EvictionTarget(cs->budget_.load())) {}

  void VisitObject(ptr<const IObject> target) override { Mark(target); }

  void VisitPersistentRef(ptr<IPersistable>& cached) override {
    if (!cached) return;
    ObjSysState& s = SysState(cached);
    // Objects of other spaces, and unregistered ones, are not this collector's to evict.
    if (s.spaceIndex.load(std::memory_order_relaxed) != index_) return;
    const uint32_t bits = BitsIn(s.gcState, epoch_);
    bool evict;
    if (bits & kGcDecided) {
      evict = (bits & kGcEvict) != 0;
    } else {
      const uint32_t flags = s.flags.load(std::memory_order_relaxed);
      // An object already kept alive by an ordinary reference frees nothing when evicted.
      evict = (bits & kGcMarked) == 0 && (flags & kObjFlagPersistableDirty) == 0 &&
              (flags & kObjFlagTouched) == 0 && remaining_ > target_;
      if (evict) remaining_ -= s.evictableSize;
      s.gcState = (epoch_ << kGcEpochShift) | bits | kGcDecided | (evict ? kGcEvict : 0);
    }
    if (evict) {
      cached = nullptr;
    } else {
      Mark(cached);
    }
  }

  void Mark(ptr<const IObject> target) {
    if (!target) return;
    ObjSysState& s = SysState(target);
    if (s.spaceIndex.load(std::memory_order_relaxed) != index_) return;
    const uint32_t bits = BitsIn(s.gcState, epoch_);
    if (bits & kGcMarked) return;
    // An object evicted at a persistent reference keeps that decision: the references cleared
    // stay cleared, the later ones are cleared too.
    s.gcState = (epoch_ << kGcEpochShift) | bits | kGcMarked;
    stack_.emplace_back(target.object(), target.table());
  }

  void Drain() {
    while (!stack_.empty()) {
      ptr<IObject> p = stack_.back();
      stack_.pop_back();
      p.table()->VisitObjects(p.object(), *this);
    }
  }

 private:
  const uint32_t index_;
  const uint32_t epoch_;
  int64_t remaining_;
  const int64_t target_;
  xvector<ptr<IObject>> stack_;
};

template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    TracerX t;
    t << "CSpace collector: " << what << " threw: " << e.what();
  } catch (...) {
    TracerX t;
    t << "CSpace collector: " << what << " threw an unknown exception";
  }
}

static_assert(((kGcEpochLimit - 1) << kGcEpochShift) >> kGcEpochShift == kGcEpochLimit - 1,
              "every epoch fits in the collector word");

uint32_t NextEpoch(CSpace* cs) {
  if (++cs->epoch_ == kGcEpochLimit) {
    // Wrapped: old words could match again; reset them all.
    cs->objects_.ForEach([](const ptr<IObject>& p) { SysState(p).gcState = 0; });
    cs->epoch_ = 1;
  }
  return cs->epoch_;
}

// Removes the garbage from the space, then tells all of it OnGarbageCollect, then frees it
// (invariant (3)): an OnGarbageCollect may still look at other garbage.
void FreeGarbage(CSpace* cs, const ObjectTable& garbage) {
  int64_t bytes = 0;
  garbage.ForEach([&bytes](const ptr<IObject>& p) { bytes += SysState(p).evictableSize; });
  cs->evictableBytes_.fetch_sub(bytes);
  // A failing hook must not stop the others, nor leave garbage undestroyed.
  garbage.ForEach([](const ptr<IObject>& p) {
    Guarded("OnGarbageCollect", [&] { p.table()->OnGarbageCollect(p.object()); });
  });
  garbage.ForEach(
      [](const ptr<IObject>& p) { Guarded("Destroy", [&] { p.table()->Destroy(p.object()); }); });
}

}  // namespace

void RunCollection(CSpace* cs) {
  const uint32_t epoch = NextEpoch(cs);
  MarkVisitor marker(cs, epoch);
  for (auto& [key, root] : cs->roots_) {
    const ptr<IObject>& p = root.first;
    if (SysState(p).spaceIndex.load(std::memory_order_relaxed) == cs->index_) {
      marker.Mark(p);
    } else {
      // A root that is not registered here is not freed by this space, but what it refers
      // to is kept.
      p.table()->VisitObjects(p.object(), marker);
    }
  }
  VisitDgContainingObjects(cs, marker);
  marker.Drain();

  ObjectTable garbage;
  size_t kept = 0;
  for (size_t i = 0; i < cs->objects_.size(); ++i) {
    const ObjectTable::Entry entry = cs->objects_.entry(i);
    ObjSysState& s = SysState(ObjectTable::Decode(entry));
    if (BitsIn(s.gcState, epoch) & kGcMarked) {
      if (s.flags.load(std::memory_order_relaxed) & kObjFlagTouched) {
        s.flags.fetch_and(~kObjFlagTouched, std::memory_order_relaxed);
      }
      cs->objects_.set_entry(kept++, entry);
    } else {
      garbage.push_entry(entry);
    }
  }
  cs->objects_.shrink(kept);
  cs->numObjects_.store(kept, std::memory_order_relaxed);
  FreeGarbage(cs, garbage);
}

void FreeAllObjects(CSpace* cs) {
  while (!cs->objects_.empty()) {
    ObjectTable garbage;
    garbage.swap(cs->objects_);
    cs->numObjects_.store(0, std::memory_order_relaxed);
    FreeGarbage(cs, garbage);
  }
}

}  // namespace norv
