#pragma once

#include <cstdint>
#include <unordered_set>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class PSpace;

// The OIDs reachable from a PSpace's named roots through persistent references (parent
// references included). A sub-tree deletion never deletes an object in this set: an object that
// is still referenced from outside the dropped sub-tree (moved to another owner, or shared with
// a live one) is kept together with what it reaches.
//
// The set is rebuilt, by loading what it needs, when the PSpace's change count moved since the
// last build: every change that can add a reference passes through the PSpace and counts.
// Thread-safety: under the PSpace's space lock, with the PSpace current on the thread.
class NORV_API LiveObjectSet {
 public:
  // Rebuilds the set unless it was built at the PSpace's current change count.
  void Refresh(PSpace& ps);
  bool Contains(OID oid) const { return oids_.count(oid.GetValue()) != 0; }
  std::size_t size() const { return oids_.size(); }
  // The number of rebuilds so far.
  std::uint64_t GetNumBuilds() const { return builds_; }

 private:
  bool valid_ = false;
  std::uint64_t changeCount_ = 0;
  std::uint64_t builds_ = 0;
  std::unordered_set<std::uint64_t> oids_;
};

}  // namespace norv
