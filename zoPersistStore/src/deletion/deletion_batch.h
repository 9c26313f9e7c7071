#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "containers/xdeque_io.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// What one deletion batch deletes in one store transaction, and what it took from its PSpace's
// deletion queue and which flags it set, so that a batch whose transaction is not committed can
// be undone (DeletionQueue::RestoreBatch). Local to one batch, on the writer thread, under the
// PSpace's space lock.
class NORV_API DeletionBatch {
 public:
  std::int64_t size() const { return oids.size(); }

  // Set once the batch began taking from the queue; the rest is meaningful only then.
  bool taken = false;
  // The elements deleted, in the order taken.
  OidDeque oids;
  // The resident objects among them; they are marked permanently deleted.
  std::vector<ptr<IPersistable>> deleted;
  // The objects this batch gave the walk flag (deleted or deferred as sub-trees).
  std::vector<ptr<IPersistable>> reached;
  // The single-object requests taken from the front of the queue, in queue order.
  std::vector<OID> singlesTaken;
  // The sub-tree roots taken that were queued before the batch began, in the order taken, and
  // the size of the sub-tree queue below which the batch changed nothing.
  std::vector<OID> subTreesTaken;
  std::int64_t subTreeLowWater = 0;
  // The same for the roots the current marking cycle decides.
  std::vector<OID> checkTaken;
  std::int64_t checkLowWater = 0;
  // The deleted objects the batch took out of the shared set.
  std::vector<std::uint64_t> unshared;
  // The size of the list of roots for the next marking cycle when the batch began (the batch
  // only appends to it), and the OIDs it appended.
  std::int64_t laterLowWater = 0;
  std::unordered_set<std::uint64_t> deferredToNextCycle;
};

}  // namespace norv
