#pragma once

#include "containers/paged_stack.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/residency/pref_visitor.h"

namespace norv {

class DeletionBatch;
class DeletionQueue;
class LiveObjectSet;

// The walk of a sub-tree deletion from a root known unreachable: each reference it visits leads
// to an object that is deleted in this batch (and whose own references are visited from the
// work stack), or deferred as a sub-tree of its own (it represents one, or the batch is full), or
// left to the next marking cycle (it may be shared, and no complete cycle shows it unmarked), or
// left alone (absent, already deleted, reached before). Parent references are not followed.
// `live` is the complete marking cycle that decided the root, or null for a root that was never
// shared (DeletionQueue (D1)).
class NORV_API ObjectDeleterPrefVisitor : public IPrefVisitor {
 public:
  // At most `maxBatch` objects enter the batch through this visitor; the rest are deferred.
  ObjectDeleterPrefVisitor(DeletionQueue& queue, DeletionBatch& batch,
                           PagedStack<ptr<IPersistable>, 1024>& stack, const LiveObjectSet* live,
                           std::int64_t maxBatch)
      : queue_(queue), batch_(batch), stack_(stack), live_(live), maxBatch_(maxBatch) {}

  void VisitPref(const prefbase& ref) override;

 private:
  DeletionQueue& queue_;
  DeletionBatch& batch_;
  PagedStack<ptr<IPersistable>, 1024>& stack_;
  const LiveObjectSet* live_;
  std::int64_t maxBatch_;
};

}  // namespace norv
