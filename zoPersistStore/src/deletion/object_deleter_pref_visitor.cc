#include "deletion/object_deleter_pref_visitor.h"

#include "deletion/deletion_batch.h"
#include "deletion/deletion_queue.h"
#include "deletion/live_object_set.h"
#include "writer/object_flags.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

void ObjectDeleterPrefVisitor::VisitPref(const prefbase& ref) {
  const OID oid = ref.GetOid();
  // A transient target has no element.
  if (oid.IsNull()) return;
  // One that had a single reference (from the object deleted here) is unreachable. One that may
  // be shared is unreachable when the complete cycle did not mark it; a marked one may be
  // referenced from outside, or have been dropped after it was marked: the next cycle decides
  // (LiveObjectSet (3)), as it does for a shared one met by a walk that no cycle decided.
  if (queue_.MayBeShared(oid) && (live_ == nullptr || live_->Contains(oid))) {
    if (batch_.deferredToNextCycle.insert(oid.GetValue()).second) queue_.DeferToNextCycle(oid);
    return;
  }
  // A dangling reference inside the dropped structure leaves nothing to delete.
  if (!ref.GetBoundPtr()) queue_.CountWalkBind();
  const ptr<IPersistable> p = ref.TryGet();
  if (!p || IsPermanentlyDeleted(p)) return;
  if (IsReachedByDeletionWalk(p)) return;
  MarkReachedByDeletionWalk(p);
  batch_.reached.push_back(p);
  if (p.table()->RepresentsSubTree(p.object()) || batch_.size() >= maxBatch_) {
    queue_.DeferSubTree(oid, live_ != nullptr);
    return;
  }
  batch_.oids.push_back(oid);
  batch_.deleted.push_back(p);
  stack_.push(p);
}

}  // namespace norv
