#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/residency/auto_reset_event.h"
#include "zoPersistStore/residency/thread_blocker_while_used.h"

namespace norv {

class PSpace;

// The resident object table of one PSpace: the single in-memory object for each OID that is
// resident in the PSpace's space. Binding an OID twice yields the same object; an OID that is
// not resident is loaded from the store synchronously. The collector's eviction of an object
// removes its entry (PSpace::OnGarbageCollectPersistable), so the next bind loads it afresh.
//
// Invariant: an entry's object lies in the PSpace's space and its PersistObjState holds the
// entry's OID.
//
// Thread-safety: every operation except Close and GetMutexForOid requires the PSpace's space
// lock; MakeMemoryResident takes it itself around its changes and reads the store without it.
class NORV_API ROT {
 public:
  explicit ROT(PSpace& pspace);
  ROT(const ROT&) = delete;
  ROT& operator=(const ROT&) = delete;

  // Enters `p` for `oid`; false (and no change) when a resident object already holds `oid`.
  bool AddResidentObject(OID oid, ptr<IPersistable> p);
  // Erases the entry of `oid`, if any.
  void RemoveResidentObject(OID oid);
  // Erases the entry of `oid` only when it holds `p` (a collected object never removes the
  // entry of another object).
  void RemoveResidentObject(OID oid, ptr<IPersistable> p);
  // The resident object of `oid`, or null; never loads.
  ptr<IPersistable> FindResidentObject(OID oid) const;
  // The resident object of `oid`, loading it into the PSpace's space when it is not resident;
  // null when the store has no such object. A failed load leaves the table unchanged.
  ptr<IPersistable> FindOrLoadResidentObject(OID oid);
  // Loads `oid` (when not resident) without holding the PSpace's space lock while reading and
  // building the object, then installs it under the lock. A concurrent bind that installed the
  // OID first wins; the second copy is discarded. The caller must not hold the space lock.
  void MakeMemoryResident(OID oid);
  // Blocks until no asynchronous-bind node of this table is alive. Any thread.
  void Close();
  // Moves every entry of `source` here (overwriting entries of the same OID) and empties it.
  void TransferResidentObjects(ROT& source);

  std::size_t GetNumResidentObjects() const { return map_.size(); }
  // The mutex of the hand-over between a loader thread and a binder of `oid`. Any thread.
  std::mutex& GetMutexForOid(OID oid) { return oidMutexes_[oid.GetLow() & 15]; }
  ThreadBlockerWhileUsed& GetNodeUsers() { return nodeUsers_; }
  AutoResetEvent& GetLoadDone() { return loadDone_; }

 private:
  // Reads and builds the object of `oid` in `into` (its space for the new object); null when
  // the store has no record.
  ptr<IPersistable> SyncLoadObject(OID oid, CSpace* into);

  PSpace& pspace_;
  ThreadBlockerWhileUsed nodeUsers_;
  AutoResetEvent loadDone_;
  std::mutex oidMutexes_[16];
  // A hash table: binding is a lookup on the hot path, and no operation needs OID order.
  std::unordered_map<OID, ptr<IPersistable>> map_;
};

}  // namespace norv
