#pragma once
// PSpaceHost: what a PSpace and the parts beneath it (its resident table and bind nodes, its
// dirty set, its deletion queue, the runtime's operation callbacks) need from the store that
// holds it. The store implements it and hands it to its PSpace directory, which hands it to
// every PSpace it creates; code below the store reaches the store file, the object records, the
// writer, the directory and the bind threads only through it, never through the store's header.

#include <cstdint>
#include <sys/types.h>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class DGIndepNodeForAsyncPref;
class PersistStore;
class PersistStoreTxn;
class PSpace;

// The last class a run of record writes met and its class id (a class keeps its id for the
// life of the store), so that a run of objects of one class looks the id up once. Valid for one
// store only; one thread at a time.
struct ClassIdCache {
  const ReflectedClass* rc = nullptr;
  std::int64_t cid = 0;
  // When set, the records' sizes reach the evictor through it (one update of the space's total
  // per pass instead of one per object).
  EvictableSizeBatch* sizes = nullptr;
};

// Every call from any thread while the store is open, unless a call says otherwise; each has
// the contract of the store or part call it forwards to (named at each).
class PSpaceHost {
 public:
  // The store itself, for the public accessors (PSpace::GetPersistStore).
  virtual PersistStore& Store() = 0;

  // ---- The store file and object records (PersistStore)
  virtual ILogStructuredStore* Lss() const = 0;
  // DynCreateSerialise, the class id taken from `cache` when the class is the cached one.
  virtual void SerialiseObject(Archive& ar, ptr<const IPersistable> p, ClassIdCache& cache) = 0;
  // DynCreateDeserialise.
  virtual void DeserialiseObject(InputArchive& begin, const InputArchive& end,
                                 ptr<IPersistable>& out, OID oid, bool registerWithGc) = 0;
  // TryLoadPOGivenOid / AlwaysLoadPOGivenOid, the object registered with `into` (null: the
  // thread's current space). Code the object's class runs while it is read (its Deserialise)
  // still sees the thread's space: a caller that builds into another space makes that space
  // current around the call.
  virtual ptr<IPersistable> TryLoadObject(OID oid, CSpace* into) = 0;
  virtual ptr<IPersistable> AlwaysLoadObject(OID oid, CSpace* into) = 0;

  // ---- OIDs (PersistStore)
  virtual std::uint32_t OidHighForAllocations() const = 0;
  virtual OID AllocateOid(OidHigh h) = 0;
  virtual OID AllocateAffiliateOid(OidHigh h, OidLow l) = 0;

  // ---- The writer (DosWriter): a PSpace's life and its pending and deletion state
  virtual void RegisterWithWriter(PSpace* ps) = 0;
  virtual void WriteGroupOf(PSpace* ps, bool flushToDisk) = 0;  // ProcessPSpaceTxnGroup
  virtual void OnClosePSpace(PSpace* ps) = 0;
  virtual void OnDiscardPSpace(PSpace* ps) = 0;
  virtual void MarkPending(PSpace* ps) = 0;
  virtual void ClearPending(PSpace* ps) = 0;
  virtual bool IsPending(PSpace* ps) const = 0;
  virtual void AddToDeletionList(PSpace* ps) = 0;

  // ---- The directory and the transaction groups
  virtual void RemoveFromDirectory(PSpace* ps) = 0;  // PSpaceMap::RemovePSpace
  // PSpaceTxnGroupMgr::MergeTwoPSpaceTxnGroups.
  virtual void MergeTxnGroups(PSpace* a, PSpace* b) = 0;

  // ---- Store transactions of the runtime's transactions: over `ps` alone, its lock in the
  // runtime transaction's mode; closed (committed) by CloseTxn.
  virtual PersistStoreTxn* OpenRuntimeTxn(PSpace* ps) = 0;
  virtual void CloseTxn(PersistStoreTxn* txn) = 0;

  // ---- The two threads of asynchronous binds ("AsyncJobQueue")
  // Starts both unless they run already.
  virtual void StartBindThreads() = 0;
  virtual void QueueBindLoad(DGIndepNodeForAsyncPref* node) = 0;
  virtual void QueueBindInstall(DGIndepNodeForAsyncPref* node) = 0;

 protected:
  ~PSpaceHost() = default;
};

}  // namespace norv
