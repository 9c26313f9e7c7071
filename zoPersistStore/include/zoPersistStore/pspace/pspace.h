#pragma once
// PSpace: a named space of persistent objects in a store, opened by PersistStore::OpenPSpace
// and freed by Close; and the free functions that act on the thread's current PSpace or on an
// object's PSpace (binding, roots, making persistent, marking dirty, permanent deletion).
//
// Thread-safety summary (details at each call):
//  - every operation except the constructor, Close and the accessors: the caller holds the
//    PSpace's space lock, with the PSpace current on its thread (DeclareThreadPSpace);
//  - Close: without any space lock held; the pointer dangles afterwards.
// What the PSpace owns besides its roots (its resident object table, deletion queue and dirty
// set) is declared here only.

#include <cstdint>
#include <memory>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/pspace/pspace_roots.h"
#include "zoPersistStore/residency/async_bind.h"

namespace norv {

class DeletionQueue;
class PersistStore;
class PSpaceHost;
class PSpaceDos;
class PSpaceRootObject;
class PersistStoreTxn;
class ROT;

// A named space of persistent objects in a store. It owns an object space (CSpace) whose
// objects are its resident objects, the resident object table, the dirty object set, the
// deletion queue, the named roots, and the settings of its OID allocation.
//
// An object is persistent when its OID is non-zero. Making an object persistent binds its OID
// in the table, writes the OID into the object, sets its dirty flag and queues it in the dirty
// object set; the writer then stores it.
//
// Life cycle: the directory constructs a PSpace (PersistStore::OpenPSpace); Close writes its
// pending changes, destroys its space (also a space the caller supplied) and frees it.
//
// Thread-safety: the caller of every operation except the constructor, Close and the accessors
// holds the PSpace's space lock, with the PSpace current on its thread (DeclareThreadPSpace).
// The collector thread of an owned space runs with the PSpace current.
class NORV_API PSpace {
 public:
  // Used by the directory only. Creates (createNew) or reads the PSpace's records. With a null
  // `cs` the PSpace creates its own space, collecting every 2000 ms; otherwise it adopts `cs`.
  // Throws DerefDanglingOidException(oid) when an existing PSpace's roots record is absent; the
  // thread's PSpace and space are restored on every path.
  PSpace(PSpaceHost& host, const char* name, OID oid, bool createNew, CSpace* cs);
  PSpace(const PSpace&) = delete;
  PSpace& operator=(const PSpace&) = delete;

  // Writes the PSpace's pending changes (with its group), waits for the asynchronous binds in
  // flight, stops the collector (evicting the binds' nodes), destroys its space and frees the
  // PSpace; the pointer dangles afterwards. The caller must hold no space lock (the store's
  // install thread may need any of them before it reaches this PSpace's binds). When the write
  // throws, the PSpace stays open and whole, and Close may be called again.
  void Close();
  // As Close without writing: pending changes are dropped (traced "PS: *** PSpace <name> closed
  // without writing its changes"). For a store whose file refuses writes after a failure.
  void CloseWithoutWriting();
  // Moves every object and pending change of `source` into this PSpace; `source` keeps its
  // roots cleared. The two PSpaces join one transaction group, so the move is written in one
  // store-file transaction. The caller holds both spaces' locks.
  void Transfer(PSpace& source);

  // Accessors.
  CSpace* GetCSpace() const { return cspace_; }
  PersistStore* GetPersistStore() const;
  // What the library's own code below the store reaches the store through (src/store/
  // pspace_host.h).
  PSpaceHost& GetHost() const { return host_; }
  const char* GetName() const { return name_.c_str(); }
  OID GetOid() const { return roots_.GetOid(); }
  bool CreatedNew() const { return createdNew_; }
  std::uint32_t GetOidHighForOidAllocations() const { return oidHigh_; }
  void SetOidHighForOidAllocations(std::uint32_t oidHigh, bool useIncrementalOidAllocations) {
    oidHigh_ = oidHigh;
    useIncrementalOidAllocations_ = useIncrementalOidAllocations;
  }
  bool GetUseIncrementalOidAllocations() const { return useIncrementalOidAllocations_; }
  std::uint32_t GetAffiliateOidLow() const { return affiliateOidLow_; }
  void SetAffiliateOidLow(std::uint32_t affiliateOidLow) { affiliateOidLow_ = affiliateOidLow; }
  // Pending changes: dirty objects, or a changed roots or deletion-queue record.
  bool HaveChangesToWriteToLss() const;
  DeletionQueue& GetDQ() { return *deletionQueue_; }
  PSpaceRoots& GetRoots() { return roots_; }
  ROT& GetRot() { return *rot_; }
  PSpaceDos& GetDos() { return *dos_; }
  bool IsCommittedToDirectory() const { return committedToDirectory_; }
  // Counts the changes that can add a reference: marking an object dirty, making one
  // persistent, adding a root, a transfer into this PSpace. The first and third also reach the
  // deletion queue's marks (DeletionQueue::OnObjectChanging, OnRootsChanged).
  std::uint64_t GetChangeCount() const { return changeCount_; }
  void SetCommittedToDirectory(bool committed = true) { committedToDirectory_ = committed; }

  // OIDs and persistence.
  // Affiliated allocation near (affiliateOidLow, oidHigh), or a fresh id of `oidHigh`: both the
  // next id of `oidHigh` that this PSpace took from the store file, which hands them out in
  // batches. Under the space lock (NorvSystemException otherwise), like every change: the batch
  // is the PSpace's. Ids of a batch left unused when the PSpace closes are never handed out.
  OID AllocateOid(std::uint32_t oidHigh, bool useIncrementalOidAllocations);
  // Allocates an OID with this PSpace's settings and makes `p` persistent with it (and, with
  // `makeReachableObjectsPersist`, every transient object it reaches through references). The
  // persistent objects it references count as referenced once more (they may be shared, which
  // deletion then checks).
  void MakeObjectPersist(ptr<IPersistable> p, bool makeReachableObjectsPersist);
  // Stores `affiliateOidLow` for this and later allocations, then MakeObjectPersist(p, false).
  void MakeObjectPersist(std::uint32_t affiliateOidLow, ptr<IPersistable> p);
  // False (and `p` left transient) when a resident object already holds `oid`. Throws
  // ObjectAlreadyPersistentException when `p` has an OID already, and
  // ObjectOfAnotherPSpaceException when `p` (or, with `makeReachableObjectsPersist`, a
  // transient object it reaches) lies in another PSpace's space; the objects and the table are
  // unchanged then. (An object of a space of no PSpace is accepted.) Whatever throws part-way,
  // in this and every other call that makes objects persistent, leaves none of them persistent.
  bool MakeObjectPersistWithGivenOID(ptr<IPersistable> p, OID oid,
                                     bool makeReachableObjectsPersist);
  // Makes the transient objects that `p` references persistent, depth first in visiting order;
  // parent references are ignored.
  void MakeReachableObjectsPersist(ptr<IPersistable> p);
  // When `from` is persistent and `to` is a transient object: `to` becomes persistent with an
  // OID affiliated with `from`'s. When both are persistent, `to` counts as referenced once more.
  void DeclareReachable(ptr<const IPersistable> from, ptr<const IPersistable> to,
                        bool makeReachableObjectsPersist);
  // Queues a persistent object that is not dirty yet; otherwise does nothing.
  void MarkPersistableAsDirtyWithoutTrace(ptr<const IPersistable> p);
  // As MarkPersistableAsDirtyWithoutTrace, and the next write of the PSpace first makes the
  // transient objects that `p` then references persistent (with what they reach, OIDs
  // affiliated with p's), so that they are written with it. For an object whose references
  // the caller changes through a pointer after this call, where no change report follows.
  void MarkPersistableAsDirtyWithTrace(ptr<const IPersistable> p);
  void AddPOToDirtyObjectSet(ptr<const IPersistable> p);
  void DeclareObjectDoesNotExist(OID) {}

  // Binding.
  // Throws DerefDanglingOidException when the object cannot be found or is deleted.
  ptr<IPersistable> BindObject(OID oid);
  ptr<IPersistable> TryBindObject(OID oid);
  ptr<IPersistable> BindObjectIfMemoryResident(OID oid);
  ptr<IPersistable> AlwaysLoadPOGivenOid(OID oid);
  ptr<IPersistable> TryLoadPOGivenOid(OID oid);
  // Asynchronous binding (ROT::AsyncBind2): never waits for the store.
  MAsyncBind AsyncBind2(OID oid);
  ptr<IPersistable> AsyncBind(OID oid);
  // Consulted by asynchronous binds for OIDs the store does not hold; null: none. Not owned.
  // Both take the space lock (call them holding it or no space lock at all). The handler is
  // called only under that lock, so once SetAsyncBindRequestHandler returns, no call of the
  // handler it replaced is in progress or will start, and its owner may destroy it: the
  // requests that handler answered Pending were ended (EndAsyncBindRequest) on it by then.
  IAsyncBindRequestHandler* GetAsyncBindRequestHandler() const;
  void SetAsyncBindRequestHandler(IAsyncBindRequestHandler* handler);
  // Loads `oid` reading the store without this PSpace's lock; the caller must not hold it.
  void MakeMemoryResident(OID oid);
  // Removes a collected object's entry from the table.
  void OnGarbageCollectPersistable(ptr<IPersistable> p);

  // Roots.
  bool AddRoot(const char* name, ptr<IPersistable> p);
  ptr<IPersistable> GetRoot(const char* name);
  bool RemoveRoot(const char* name);

  // Deletion.
  void AsyncPermanentlyDeleteObject(ptr<IPersistable> p);
  void AsyncPermanentlyDeleteSubTree(ptr<IPersistable> p);
  // Marks the object dirty and deleted: every bind of its OID fails from now on, and the next
  // write deletes its element. The object stays in memory until collected. Throws
  // NorvSystemException, changing nothing, when `p` lies in another PSpace's space.
  void SyncPermanentlyDeleteObject(ptr<IPersistable> p);
  // Does nothing: a sub-tree is deleted through AsyncPermanentlyDeleteSubTree, whose walk keeps
  // the objects that are still referenced from elsewhere. Kept for callers that name it.
  void SyncPermanentlyDeleteSubTree(ptr<IPersistable>) {}

  // Writing.
  // The roots record, the deletion-queue record, then the dirty objects, into `txn`.
  void WriteDirtyObjectsToLss(ILssTransaction& txn);
  // After the commit of the transaction the last WriteDirtyObjectsToLss(txn) wrote into: a
  // failed commit stored nothing, so what it wrote is pending again (and a later write or
  // Close reports the store file's failure instead of finding nothing to do).
  void OnGroupCommitted();
  void OnGroupCommitFailed();
  // Writes this PSpace's transaction group now; with `flushToDisk` it is on disk on return.
  // The caller must not hold the space lock of another PSpace.
  void WriteDirtyObjectsToLss(bool flushToDisk);

  // For the collection root: the roots, then the dirty object set.
  void VisitObjects(IObjectVisitor& visitor) const;

  // The store transactions that the runtime's transactions on this PSpace's space opened,
  // innermost last (changed under the space lock).
  void PushStoreTxn(PersistStoreTxn* txn) { storeTxns_.push_back(txn); }
  PersistStoreTxn* PopStoreTxn() {
    if (storeTxns_.empty()) return nullptr;
    PersistStoreTxn* txn = storeTxns_.back();
    storeTxns_.pop_back();
    return txn;
  }
  // Throws what MakeObjectPersistWithGivenOID documents for an object that cannot become
  // persistent in this PSpace; nothing otherwise. The operation callbacks check every new target
  // of a change with it before they make any of them persistent.
  void CheckCanBecomePersistent(ptr<IPersistable> p) const;

  // While one lives, the objects this PSpace makes persistent are noted. When it ends without
  // Keep() (an exception left the change), each of them is transient again: its OID, table
  // entry, dirty flag, place in the dirty set and sharing note are undone. So a change refused
  // part-way (an object of another PSpace's space below a new sub-tree's top) leaves none of its
  // objects persistent, which would otherwise be stored unreferenced and never deleted. Scopes
  // nest; each undoes what was made persistent since it began (also what nested scopes kept).
  // Under the space lock, like every change.
  // (Inline: one begins for every object made persistent.)
  class AdoptionScope {
   public:
    explicit AdoptionScope(PSpace& ps) : ps_(ps) {
      if (ps.adoptionDepth_++ == 0) ps.adoptedOids_.clear();
      mark_ = ps.adoptedOids_.size();
    }
    ~AdoptionScope() {
      --ps_.adoptionDepth_;
      if (!kept_ && ps_.adoptedOids_.size() > mark_) ps_.UndoAdoptionsSince(mark_);
    }
    // The change succeeded: what it made persistent stays so.
    void Keep() { kept_ = true; }
    AdoptionScope(const AdoptionScope&) = delete;
    AdoptionScope& operator=(const AdoptionScope&) = delete;

   private:
    PSpace& ps_;
    std::size_t mark_;
    bool kept_ = false;
  };

 private:
  friend class MakePersistVisitor;

  // MakeObjectPersistWithGivenOID(p, oid, false) without looking at p's references. Requires:
  // CheckCanBecomePersistent(p) passed (as for Adopt).
  bool AddPersistent(ptr<IPersistable> p, OID oid);
  // AdoptionScope's undoing (not inline: rare): makes the objects of adoptedOids_[mark...]
  // transient again, newest first, and drops them from the log.
  void UndoAdoptionsSince(std::size_t mark) noexcept;
  // MakeObjectPersistWithGivenOID without checking what `p` reaches first: a failure part-way
  // is taken back instead (AdoptionScope).
  bool Adopt(ptr<IPersistable> p, OID oid, bool makeReachableObjectsPersist);

  // The end of Close / CloseWithoutWriting.
  void Free(bool write);
  // Throws NorvSystemException naming `what` when the calling thread holds a space lock.
  void RequireNoSpaceLockHeld(const char* what) const;
  ~PSpace();
  void CreateOrRead(bool createNew);
  static void GcThread(void* context, CSpace* cs);

  PSpaceHost& host_;
  PSpaceRoots roots_;
  std::unique_ptr<DeletionQueue> deletionQueue_;  // deletion/deletion_queue.h
  xstring name_;
  bool rootsUncommitted_ = false;  // the roots record went into a commit not known yet
  bool dqUncommitted_ = false;     // the deletion-queue record likewise
  std::unique_ptr<ROT> rot_;       // residency/rot.h
  bool useIncrementalOidAllocations_ = false;
  bool createdNew_;
  std::uint32_t oidHigh_;
  std::uint32_t affiliateOidLow_;
  bool committedToDirectory_ = false;
  std::uint64_t changeCount_ = 0;
  std::unique_ptr<PSpaceDos> dos_;  // writer/pspace_dos.h
  CSpace* cspace_ = nullptr;
  PSpaceRootObject* rootObject_ = nullptr;
  xvector<PersistStoreTxn*> storeTxns_;
  // AllocateOid's batch: lows of `oidBatchHigh_` not handed out yet, oidBatch_[oidBatchAt_,
  // oidBatchEnd_).
  static constexpr std::uint32_t kOidBatch = 64;
  [[gnu::noinline]] void RefillOidBatch(std::uint32_t oidHigh);
  std::uint32_t oidBatchHigh_ = 0;
  std::uint32_t oidBatchAt_ = 0;
  std::uint32_t oidBatchEnd_ = 0;
  std::uint32_t oidBatch_[kOidBatch] = {};
  // The OIDs given while an AdoptionScope lives (AddPersistent), oldest first; emptied when the
  // next outermost scope begins.
  xvector<std::uint64_t> adoptedOids_;
  int adoptionDepth_ = 0;
};

// On the thread's current PSpace (NorvSystemException when there is none).
NORV_API ptr<IPersistable> BindObjectGivenOid(OID oid);
NORV_API ptr<IPersistable> TryBindObjectGivenOid(OID oid);
NORV_API ptr<IPersistable> BindObjectInMemoryGivenOid(OID oid);
NORV_API ptr<IPersistable> AsyncBindObjectInMemoryGivenOid(OID oid);
// PSpace::AsyncBind2 of `ps`.
NORV_API MAsyncBind AsyncBind2(PSpace* ps, OID oid);
NORV_API bool AddPSpaceRoot(const char* name, ptr<IPersistable> root);
NORV_API ptr<IPersistable> GetPSpaceRoot(const char* name);
NORV_API bool RemovePSpaceRoot(const char* name);

// On the object's PSpace; nothing when the object lies in none.
NORV_API void AsyncPermanentlyDeleteObject(ptr<IPersistable> p);
NORV_API void AsyncPermanentlyDeleteSubTree(ptr<IPersistable> p);
NORV_API void SyncPermanentlyDeleteObject(ptr<IPersistable> p);
NORV_API void SyncPermanentlyDeleteSubTree(ptr<IPersistable> p);
NORV_API void DeclareReachable(ptr<const IPersistable> parent, ptr<const IPersistable> child,
                               bool trace);
NORV_API void MarkPersistentAsDirtyWithoutTrace(ptr<const IPersistable> p);
NORV_API void MarkPersistentAsDirtyWithTrace(ptr<const IPersistable> p);
NORV_API void OnGarbageCollectPersistable(ptr<IPersistable> p);

// The PSpace's store.
NORV_API PersistStore* GetPersistStore(PSpace* ps);

// The root `name` of the thread's current PSpace when its object is of class `rc`; when the
// root is absent, a new object of `rc` (registered, told OnCreate(true)) added as the root,
// which makes it persistent. Null when the root holds an object of another class. Runs under
// the caller's lock of the current PSpace.
NORV_API void* BootstrapPSpaceRoot2(const ReflectedClass& rc, const char* name);
// As BootstrapPSpaceRoot2 under a lock of its own (mode 1) on the current PSpace; the object
// returned is also made a collection root (AddGcRoot).
NORV_API void* BootstrapPSpaceRoot(const ReflectedClass& rc, const char* name);

}  // namespace norv
