#pragma once
// The parts a PersistStore owns, behind its public header: the root store record, the PSpace
// directory, the writer of dirty objects and the two threads of asynchronous binds. Created
// with the store and destroyed with it, in the reverse order of their declaration. The parts
// are also the store's PSpaceHost: what the directory hands every PSpace it creates.

#include "pspace/pspace_map.h"
#include "residency/async_job_queue.h"
#include "store/pspace_host.h"
#include "store/root_persist_store_object.h"
#include "writer/dos_writer.h"
#include "writer/pspace_txn_group_mgr.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {

// Writes the record of `p` (null allowed) as PersistStore::DynCreateSerialise does, the class
// id taken from `cache` when the class is the cached one. May assign a class id.
void SerialiseObjectRecord(PersistStore& store, Archive& ar, ptr<const IPersistable> p,
                           ClassIdCache& cache);
// PersistStore::DynCreateDeserialise, registering the object (when `registerWithGc`) with
// `into`, or with the thread's current space when `into` is null.
void DeserialiseObjectRecord(PersistStore& store, InputArchive& begin, const InputArchive& end,
                             ptr<IPersistable>& out, OID oid, bool registerWithGc, CSpace* into);
// PersistStore::TryLoadPOGivenOid, registering the object with `into` (null: the thread's
// current space).
ptr<IPersistable> LoadObjectRecord(PersistStore& store, OID oid, CSpace* into);

struct PersistStore::Parts final : PSpaceHost {
  explicit Parts(PersistStore& s)
      : store(s), pspaceMap(*this), dosWriter(root, pspaceMap, s.lss_) {}

  PersistStore& Store() override { return store; }
  ILogStructuredStore* Lss() const override { return store.lss_; }
  void SerialiseObject(Archive& ar, ptr<const IPersistable> p, ClassIdCache& cache) override {
    SerialiseObjectRecord(store, ar, p, cache);
  }
  void DeserialiseObject(InputArchive& begin, const InputArchive& end, ptr<IPersistable>& out,
                         OID oid, bool registerWithGc) override {
    store.DynCreateDeserialise(begin, end, out, oid, registerWithGc);
  }
  ptr<IPersistable> TryLoadObject(OID oid, CSpace* into) override {
    return LoadObjectRecord(store, oid, into);
  }
  ptr<IPersistable> AlwaysLoadObject(OID oid, CSpace* into) override {
    ptr<IPersistable> p = LoadObjectRecord(store, oid, into);
    if (!p) throw DerefDanglingOidException(oid);
    return p;
  }
  std::uint32_t OidHighForAllocations() const override {
    return store.GetOidHighForOidAllocations();
  }
  OID AllocateOid(OidHigh h) override { return store.AllocateOid(h); }
  OID AllocateAffiliateOid(OidHigh h, OidLow l) override {
    return store.AllocateAffiliateOid(h, l);
  }
  void RegisterWithWriter(PSpace* ps) override { dosWriter.Register(ps); }
  void WriteGroupOf(PSpace* ps, bool flushToDisk) override {
    dosWriter.ProcessPSpaceTxnGroup(ps, flushToDisk);
  }
  void OnClosePSpace(PSpace* ps) override { dosWriter.OnClosePSpace(ps); }
  void OnDiscardPSpace(PSpace* ps) override { dosWriter.OnDiscardPSpace(ps); }
  void MarkPending(PSpace* ps) override { dosWriter.MarkPending(ps); }
  void ClearPending(PSpace* ps) override { dosWriter.ClearPending(ps); }
  bool IsPending(PSpace* ps) const override { return dosWriter.IsPending(ps); }
  void AddToDeletionList(PSpace* ps) override { dosWriter.AddToDeletionList(ps); }
  void RemoveFromDirectory(PSpace* ps) override { pspaceMap.RemovePSpace(ps); }
  void MergeTxnGroups(PSpace* a, PSpace* b) override {
    dosWriter.GetPSpaceTxnGroupMgr().MergeTwoPSpaceTxnGroups(a, b);
  }
  PersistStoreTxn* OpenRuntimeTxn(PSpace* ps) override {
    const PSpaceLockMode m{ps, CSLM_TRANSACTION};
    return store.OpenTxn(&m, 1);
  }
  void CloseTxn(PersistStoreTxn* txn) override { txn->Close(); }
  void StartBindThreads() override {
    asyncUpdateRotThread.Start();
    asyncLoadThread.Start();
  }
  void QueueBindLoad(DGIndepNodeForAsyncPref* node) override { asyncLoadThread.Push(node); }
  void QueueBindInstall(DGIndepNodeForAsyncPref* node) override {
    asyncUpdateRotThread.Push(node);
  }

  PersistStore& store;
  RootPersistStoreObject root;
  PSpaceMap pspaceMap;
  DosWriter dosWriter;
  AsyncLoadThread asyncLoadThread;
  AsyncUpdateRotThread asyncUpdateRotThread;
};

}  // namespace norv
