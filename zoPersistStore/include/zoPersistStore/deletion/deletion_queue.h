#pragma once

#include "zoPersistStore/containers/xdeque_io.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"

namespace norv {

class PSpace;

// The queue of permanent deletions of one PSpace: single objects, and roots of sub-trees that
// are deleted with everything they own. Requests only append OIDs; the writer takes them into
// the main queues when it writes the PSpace and stores those in the queue's own record:
//
//   schema (varint, 1) | sub-trees to delete (stored OID deque) | objects to delete (same)
//
// so that deletion resumes after a reopen.
//
// Thread-safety: under the PSpace's space lock.
class NORV_API DeletionQueue {
 public:
  // `dirty` is true for a new PSpace (its empty record is written at its first write).
  explicit DeletionQueue(bool dirty) : dirty_(dirty) {}
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;

  // Requests; an object without OID is ignored.
  void AsyncPermanentlyDeleteObject(PSpace* ps, ptr<IPersistable> p);
  void AsyncPermanentlyDeleteSubTree(PSpace* ps, ptr<IPersistable> p);
  // Moves the requests into the main queues (marking the record dirty) and puts the PSpace on
  // the deletion list when the main queues were empty.
  void AccumulateDelta(PSpace* ps);
  // Takes over the other queue's work as requests of this queue; the other's record is then
  // rewritten empty.
  void Transfer(DeletionQueue& other);
  bool HaveObjectsToDelete() const {
    return !subTreesToDelete_.empty() || !objectsToDelete_.empty();
  }
  bool HaveRequests() const { return !subTreeRequests_.empty() || !objectRequests_.empty(); }

  void WriteDQToLssIfDirty(OID oid, PSpace* ps, ILssTransaction& txn);
  void Serialise(Archive& ar) const;
  void Deserialise(InputArchive& ar);
  // Reads the record at `oid`: DerefDanglingOidException when absent, NorvSystemException
  // naming the OID when damaged.
  void ReadFromLss(ILogStructuredStore* lss, OID oid);

  bool IsDirty() const { return dirty_; }
  const OidDeque& GetSubTreesToDelete() const { return subTreesToDelete_; }
  const OidDeque& GetObjectsToDelete() const { return objectsToDelete_; }

 private:
  bool dirty_;
  OidDeque subTreeRequests_;
  OidDeque subTreesToDelete_;
  OidDeque objectRequests_;
  OidDeque objectsToDelete_;
};

}  // namespace norv
