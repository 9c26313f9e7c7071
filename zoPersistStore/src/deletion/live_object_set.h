#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class IPrefVisitor;
class ROT;

// The OIDs that may still be reachable from a PSpace's named roots through persistent
// references (parent references included). A sub-tree deletion never deletes a marked object:
// one still referenced from outside the dropped sub-tree (moved to another owner, or shared with
// a live one) is kept together with what it reaches.
//
// The marks are built incrementally, in bounded steps, by a marking cycle:
//
//   idle --StartCycle--> marking --Step (gray and rescans drained)--> complete
//     ^                     ^                                            |
//     |                     +------- OnObjectChanging / OnRootsChanged --+
//     +------------------------------ Stop -------------------------------+
//
// Invariants, while a cycle runs (marking or complete):
//  (1) every marked object is either scanned (its references seen) or waits on the gray or
//      rescan list; a scanned object that is about to change waits on the rescan list again
//      (OnObjectChanging, called before every change of an object's references).
//  (2) hence, once complete, every object reachable from the roots is marked: an unmarked
//      object is unreachable, and stays so until a reference to it is stored, which (1) turns
//      into a rescan that must drain before the set is complete again.
//  (3) marks are never removed during a cycle; an object marked once may have been dropped
//      since. Only a fresh cycle forgets it, so a caller that skips a marked object must decide
//      it again after the next StartCycle.
//
// Thread-safety: under the PSpace's space lock, with the PSpace current on the thread (Step
// loads objects). The PSpace calls the change hooks from the mutating thread under that lock.
class NORV_API LiveObjectSet {
 public:
  // Forgets every mark and begins marking from the named roots.
  void StartCycle();
  // Forgets every mark and frees them; the change hooks cost nothing until the next cycle.
  void Stop();
  // Scans at most `budget` objects (loading those not resident). True when complete. An
  // exception of loading propagates with the marks still consistent; the step can be retried.
  // Binds through `rot`, the PSpace's resident table; `visitRoots` visits the references of
  // its named roots.
  bool Step(ROT& rot, const std::function<void(IPrefVisitor&)>& visitRoots, std::int64_t budget);

  // Change hooks. `oid`'s references are about to change (it is rescanned before the set is
  // complete again when it was marked).
  void OnObjectChanging(OID oid) {
    if (active_ && marked_.count(oid.GetValue()) != 0 && rescan_.insert(oid.GetValue()).second) {
      complete_ = false;
    }
  }
  // A named root was added.
  void OnRootsChanged() {
    if (!active_) return;
    rootsPending_ = true;
    complete_ = false;
  }

  bool IsActive() const { return active_; }
  bool IsComplete() const { return active_ && complete_; }
  // Requires: IsComplete() for a deletion decision.
  bool Contains(OID oid) const { return marked_.count(oid.GetValue()) != 0; }
  std::size_t size() const { return marked_.size(); }
  // Cycles started, and objects scanned, so far.
  std::uint64_t GetNumCycles() const { return cycles_; }
  std::uint64_t GetNumScans() const { return scans_; }

 private:
  class Tracer;

  // Guarded by the PSpace's space lock.
  bool active_ = false;
  bool complete_ = false;
  bool rootsPending_ = false;
  std::uint64_t cycles_ = 0;
  std::uint64_t scans_ = 0;
  std::unordered_set<std::uint64_t> marked_;
  // Marked, not scanned yet. OIDs, not objects: the collector may free a resident object
  // between two steps, and the next step loads it again.
  std::vector<std::uint64_t> gray_;
  // Marked and scanned, then changed.
  std::unordered_set<std::uint64_t> rescan_;
};

}  // namespace norv
