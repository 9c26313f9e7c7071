#pragma once
// ROT: the resident object table of one PSpace, one in-memory object per resident OID, and its
// synchronous and asynchronous binds. Held by value in PSpace (PSpace::GetRot); applications bind
// through PSpace and the references instead. Thread-safety: under the PSpace's space lock, except
// WaitForJobs, Close, GetMutexForOid and MakeMemoryResident (see ROT).

#include <cstddef>

#include "residency/auto_reset_event.h"
#include "residency/resident_object_map.h"
#include "residency/thread_blocker_while_used.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/residency/async_bind.h"
#include "zoUtils/mutex.h"

namespace norv {

class PSpace;
class PSpaceHost;
class DGIndepNodeForAsyncPref;
class IAsyncBindRequestHandler;

// The resident object table of one PSpace: the single in-memory object for each OID that is
// resident in the PSpace's space. Binding an OID twice yields the same object; an OID that is
// not resident is loaded from the store synchronously. The collector's eviction of an object
// removes its entry (PSpace::OnGarbageCollectPersistable), so the next bind loads it afresh.
//
// An entry is resident (the object) or pending (the DGIndepNodeForAsyncPref of an asynchronous
// bind in progress, AsyncBind2). A synchronous bind of a pending OID waits for its load rather
// than starting another, so there is never more than one object per OID.
//
// Invariants: a resident entry's object lies in the PSpace's space and its PersistObjState holds
// the entry's OID; a resident entry's deleted bit equals its object's kObjFlagPermanentlyDeleted
// (SetPermanentlyDeleted changes both).
//
// Thread-safety: every operation except WaitForJobs, Close and GetMutexForOid requires the
// PSpace's space lock; MakeMemoryResident takes it itself around its changes and reads the
// store without it.
class NORV_API ROT {
 public:
  // `pspace` is the table's PSpace (only made the thread's current one around loads and
  // installs); `host` its store's services (the store file, object records, bind threads).
  ROT(PSpace& pspace, PSpaceHost& host);
  // The PSpace's space, once created: the table's objects live in it. Set by the PSpace's
  // constructor before any bind.
  void AttachSpace(CSpace* cs) { cspace_ = cs; }
  ROT(const ROT&) = delete;
  ROT& operator=(const ROT&) = delete;

  // Enters `p` for `oid`; false (and no change) when a resident object already holds `oid`.
  // A pending bind of `oid` is completed with `p`.
  bool AddResidentObject(OID oid, ptr<IPersistable> p);
  // Sets or clears the object's kObjFlagPermanentlyDeleted and, when `p` is the resident object
  // of its OID here, its entry's deleted bit with it, so that binds see the change without
  // reading the object. The one way the flag of a persistent object changes.
  void SetPermanentlyDeleted(ptr<IPersistable> p, bool deleted);
  // Erases the entry of `oid`, if any; a pending entry by evicting its node.
  void RemoveResidentObject(OID oid);
  // The element of `oid`, which has no resident entry, is being deleted. Erases its entry when
  // it is pending (a bind in flight), evicting its node: the copy it loaded is never installed
  // and its dependents run again. A MakeMemoryResident that read it meanwhile discards its copy.
  void RemovePendingEntry(OID oid);
  // Erases the entry of `oid` only when it holds `p` (a collected object never removes the
  // entry of another object).
  void RemoveResidentObject(OID oid, ptr<IPersistable> p);
  // The resident object of `oid`, or null; never loads.
  ptr<IPersistable> FindResidentObject(OID oid) const {
    const ResidentObjectMap::Slot* s = map_.Find(oid);
    return s != nullptr && s->IsResident() ? map_.Object(*s) : nullptr;
  }
  // As FindResidentObject, and null for a permanently deleted object.
  ptr<IPersistable> FindLiveResidentObject(OID oid) const {
    const ResidentObjectMap::Slot* s = map_.Find(oid);
    return s != nullptr && s->IsResident() && !IsDeleted(*s) ? map_.Object(*s) : nullptr;
  }
  // The resident object of `oid`, loading it into the PSpace's space when it is not resident;
  // null when the store has no such object. A failed load leaves the table unchanged.
  ptr<IPersistable> FindOrLoadResidentObject(OID oid) {
    const ResidentObjectMap::Slot* s = map_.Find(oid);
    return s != nullptr && s->IsResident() ? map_.Object(*s) : LoadMissing(oid, s);
  }
  // As FindOrLoadResidentObject, and null for a permanently deleted object (the binding of
  // PSpace::TryBindObject).
  ptr<IPersistable> FindOrLoadLiveObject(OID oid) {
    const ResidentObjectMap::Slot* s = map_.Find(oid);
    if (s != nullptr && s->IsResident()) return IsDeleted(*s) ? nullptr : map_.Object(*s);
    const ptr<IPersistable> p = LoadMissing(oid, s);
    return p && !IsPermanentlyDeletedObject(p) ? p : nullptr;
  }
  // Loads `oid` (when not resident) without holding the PSpace's space lock while reading and
  // building the object, then installs it under the lock. A concurrent bind that installed the
  // OID first wins; the second copy is discarded. The copy is installed only when no entry of
  // the table went and no element was deleted while it was read (ResidencyEpoch): otherwise
  // another thread may have loaded, changed, written and evicted the object, or deleted it,
  // and the copy would be older than the store or resurrect a deleted object. It is then
  // discarded and the OID loaded under the lock. The caller must not hold the space lock.
  void MakeMemoryResident(OID oid);
  // Binds without waiting for the store: (Bound, object) when resident, (DoesNotExist) when
  // permanently deleted or known to be absent, otherwise (Pending) with a load started (one per
  // OID). Every Pending or DoesNotExist answer about a pending OID makes the running
  // computation (DGComputation) depend on the OID's node: it is invalidated when the answer
  // turns out to be DoesNotExist, the load failed, or the object has been installed, so that it
  // runs again. The node keeps an installed object alive for at least one more collection.
  // Throws the store's exception when the OID's load failed (until the node is evicted; the
  // next bind after that tries the store again).
  MAsyncBind AsyncBind2(OID oid);
  // The object of AsyncBind2 when Bound, otherwise null.
  ptr<IPersistable> AsyncBind(OID oid) { return AsyncBind2(oid).po; }
  // The handler consulted for OIDs the store does not hold (null: none). Not owned; it must
  // outlive the binds that may ask it (PSpace::Close waits for them).
  IAsyncBindRequestHandler* GetAsyncBindRequestHandler() const { return handler_; }
  // The requests the replaced handler answered Pending are ended first, by that handler (they
  // stay pending: the object may still be given); the new one never hears of them.
  void SetAsyncBindRequestHandler(IAsyncBindRequestHandler* handler);
  // Evicts every live node of this table (their dependents run again); called before the
  // PSpace's space moves into another, since the nodes belong to this table.
  void EvictNodes();
  // Blocks until the store's threads hold no job of this table. The caller must not hold the
  // space lock. Any thread.
  void WaitForJobs();
  // Blocks until no asynchronous-bind node of this table is alive (after WaitForJobs and the
  // eviction of the space's nodes, at once). Any thread.
  void Close();
  // Empties the table at once: called before the PSpace's space frees all its objects, whose
  // collection would otherwise erase their entries one by one (a cache miss each). Requires:
  // no pending entry (after Close).
  void ForgetResidentObjects();
  // Moves every resident entry of `source` here (overwriting entries of the same OID). Pending
  // entries stay with `source`, whose nodes they are (see EvictNodes).
  void TransferResidentObjects(ROT& source);

  // Room for `n` entries without rehashing.
  void Reserve(std::size_t n) { map_.Reserve(n); }
  // Entries, resident and pending.
  std::size_t GetNumResidentObjects() const { return map_.size(); }
  // Bytes of the table's slots (empty ones included).
  std::size_t GetTableBytes() const { return map_.capacity() * sizeof(ResidentObjectMap::Slot); }
  // The mutex of the hand-over between a loader thread and a binder of `oid`. Any thread.
  Mutex& GetMutexForOid(OID oid) { return oidMutexes_[oid.GetLow() & 15]; }
  ThreadBlockerWhileUsed& GetNodeUsers() { return nodeUsers_; }
  AutoResetEvent& GetLoadDone() { return loadDone_; }

 private:
  friend class DGIndepNodeForAsyncPref;

  static bool IsDeleted(const ResidentObjectMap::Slot& s) { return s.IsDeleted(); }
  static bool IsPermanentlyDeletedObject(ptr<IPersistable> p);
  // The miss path of FindOrLoadResidentObject: `oid` has no resident entry; `pending` is its
  // pending entry, or null when it has none. Waits for the load of a pending entry.
  ptr<IPersistable> LoadMissing(OID oid, const ResidentObjectMap::Slot* pending);
  bool HoldsPendingEntry(OID oid, const DGIndepNodeForAsyncPref* node) const;
  // Entries erased plus elements deleted without a resident entry (RemovePendingEntry), under
  // the space lock: while it stands still, every OID without an entry keeps the element it had.
  std::uint64_t ResidencyEpoch() const { return map_.Removals() + elementsGone_; }
  // Makes the entry of `oid` resident with `p` when it is still `node`'s pending entry.
  void ReplacePendingEntry(OID oid, const DGIndepNodeForAsyncPref* node, ptr<IPersistable> p);
  // Erases the entry of `oid` when it is still `node`'s pending entry.
  void ErasePendingEntry(OID oid, const DGIndepNodeForAsyncPref* node);
  // Reads and builds the object of `oid` in `into` (its space for the new object); null when
  // the store has no record.
  ptr<IPersistable> SyncLoadObject(OID oid, CSpace* into);

  PSpace& pspace_;
  PSpaceHost& host_;
  CSpace* cspace_ = nullptr;
  ThreadBlockerWhileUsed nodeUsers_;
  // Nodes whose job the store's threads still hold.
  ThreadBlockerWhileUsed jobUsers_;
  AutoResetEvent loadDone_;
  Mutex oidMutexes_[16] = {
      Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid),
      Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid),
      Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid),
      Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid),
      Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid), Mutex(lock_ranks::kRotOid),
      Mutex(lock_ranks::kRotOid)};
  // Hashed: binding is a lookup on the hot path, and no operation needs OID order.
  ResidentObjectMap map_;
  IAsyncBindRequestHandler* handler_ = nullptr;
  std::uint64_t elementsGone_ = 0;  // under the space lock; see ResidencyEpoch
  // The live nodes, linked through the nodes (changed under the space lock: nodes are created
  // and freed under it).
  DGIndepNodeForAsyncPref* nodes_ = nullptr;
};

// The resident table of `ps` (PSpace::GetRot): how the references, which know their PSpace
// only as the current one of the thread, reach its table without including PSpace. Defined
// with PSpace.
NORV_API ROT& RotOf(PSpace& ps);

}  // namespace norv
