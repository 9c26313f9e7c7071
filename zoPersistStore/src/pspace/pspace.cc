#include "zoPersistStore/pspace/pspace.h"

#include <cstdlib>

#include "containers/paged_stack.h"
#include "deletion/deletion_queue.h"
#include "pspace/pspace_map.h"
#include "residency/rot.h"
#include "store/pspace_host.h"
#include "writer/allocate_oids_pref_visitor.h"
#include "writer/object_flags.h"
#include "writer/pspace_dos.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

// The collection root of a PSpace's space: keeps the named roots and the unwritten dirty
// objects alive. `pspace` is null once the object no longer speaks for a PSpace (after a
// transfer moved it into another space).
class PSpaceRootObject : public ReflectedObject<PSpaceRootObject> {
  NORV_REFLECTED_CLASS(PSpaceRootObject, "norv::PSpaceRoot")

  explicit PSpaceRootObject(PSpace* ps) : pspace(ps) {}
  void VisitObjects(IObjectVisitor& visitor) const {
    if (pspace != nullptr) pspace->VisitObjects(visitor);
  }

  PSpace* pspace;
};

namespace {

constexpr std::int64_t kMilliSecsPerGc = 2000;

PSpaceRootObject* CreateRootObject(PSpace* ps, CSpace* cs) {
  PSpaceRootObject* root = PSpaceRootObject::New(cs, ps);
  AddGcRoot(cs, root->AsIObject());
  return root;
}

ptr<IPersistable> NonConst(ptr<const IPersistable> p) {
  return ptr<IPersistable>(p.object(), p.table());
}

// Every persistable object of any space calls this when the collector frees it.
void InstallCollectHook() {
  if (GetPersistableCollectHook() != &norv::OnGarbageCollectPersistable) {
    SetPersistableCollectHook(&norv::OnGarbageCollectPersistable);
  }
}

}  // namespace

// Makes the transient objects reachable from the visited references persistent; a reference
// to an object that has an OID already is one more reference to it (DeletionQueue (D1)). Works
// from an explicit stack, so a long chain of new objects cannot exhaust the thread's stack.
class MakePersistVisitor : public IPrefVisitor {
 public:
  explicit MakePersistVisitor(PSpace& ps) : ps_(ps) {}
  void VisitPref(const prefbase& ref) override {
    const ptr<IPersistable> t = ref.GetTransient();
    if (!t) {
      ps_.GetDQ().NoteReference(ref.GetOid());
      return;
    }
    ps_.CheckCanBecomePersistent(t);  // before an OID is spent on it
    ps_.AddPersistent(t, ps_.AllocateOid(ps_.GetOidHighForOidAllocations(),
                                         ps_.GetUseIncrementalOidAllocations()));
    work_.push(t);
  }
  void Run(ptr<IPersistable> p) {
    p.table()->VisitPrefs(p.object(), *this);
    while (!work_.empty()) {
      const ptr<IPersistable> next = work_.top();
      work_.pop();
      next.table()->VisitPrefs(next.object(), *this);
    }
  }

 private:
  PSpace& ps_;
  PagedStack<ptr<IPersistable>, 1024> work_;
};

// Notes the persistent targets of the visited references shared (DeletionQueue (D1)).
class NoteReferencesVisitor : public IPrefVisitor {
 public:
  explicit NoteReferencesVisitor(DeletionQueue& dq) : dq_(dq) {}
  void VisitPref(const prefbase& ref) override { dq_.NoteReference(ref.GetOid()); }

 private:
  DeletionQueue& dq_;
};

PSpace::PSpace(PSpaceHost& host, const char* name, OID oid, bool createNew, CSpace* cs)
    : host_(host),
      roots_(oid, createNew),
      name_(name),
      rot_(std::make_unique<ROT>(*this, host)),
      createdNew_(createNew),
      oidHigh_(host.OidHighForAllocations()),
      affiliateOidLow_(oid.GetLow()),
      dos_(std::make_unique<PSpaceDos>(*this)) {
  // The queue reaches its PSpace only through what it is handed here.
  deletionQueue_ = std::make_unique<DeletionQueue>(
      createNew,
      DeletionQueueOwner{this, *rot_, host_, [this] { dos_->MarkAsDirty(); },
                         [this](IPrefVisitor& visitor) {
                           roots_.ForEachRoot([&visitor](const xstring&, const prefbase& ref) {
                             visitor.VisitPref(ref);
                           });
                         }});
  InstallCollectHook();
  host_.RegisterWithWriter(this);
  DeclareThreadPtr<PSpace> savedPSpace;
  DeclareThreadPtr<CSpace> savedCSpace;
  const bool ownSpace = cs == nullptr;
  cspace_ = ownSpace ? CreateCSpace(-2, GCThreadFn{this, &PSpace::GcThread}) : cs;
  rot_->AttachSpace(cspace_);
  try {
    SetPtrSlot(cspace_, 0, this);
    SetThreadPSpace(this);
    SetThreadCSpace(cspace_);
    if (ownSpace) {
      SetMilliSecsPerGc(cspace_, kMilliSecsPerGc);
      rootObject_ = CreateRootObject(this, cspace_);
      CreateOrRead(createNew);
      StartGc(cspace_);
    } else {
      CSpaceLock lock(cspace_, CSLM_WRITE);
      rootObject_ = CreateRootObject(this, cspace_);
      CreateOrRead(createNew);
    }
  } catch (...) {
    host_.OnDiscardPSpace(this);
    if (ownSpace) {
      Destroy(cspace_);
    } else {
      if (rootObject_ != nullptr) {
        CSpaceLock lock(cspace_, CSLM_WRITE);
        rootObject_->pspace = nullptr;
        RemoveGcRoot(cspace_, rootObject_->AsIObject());
      }
      SetPtrSlot(cspace_, 0, nullptr);
    }
    throw;
  }
}

PSpace::~PSpace() = default;

PersistStore* PSpace::GetPersistStore() const { return &host_.Store(); }

bool PSpace::HaveChangesToWriteToLss() const { return dos_->HaveChangesToWriteToLss(); }
void PSpace::AddPOToDirtyObjectSet(ptr<const IPersistable> p) { dos_->AddDirtyObject(p); }

void PSpace::CreateOrRead(bool createNew) {
  if (createNew) {
    roots_.SetDeletionQueueOid(
        host_.AllocateAffiliateOid(host_.OidHighForAllocations(), affiliateOidLow_));
    return;
  }
  ILogStructuredStore* lss = host_.Lss();
  roots_.ReadFromLss(lss);
  deletionQueue_->ReadFromLss(lss, roots_.GetDeletionQueueOid());
}

void PSpace::GcThread(void* context, CSpace* cs) {
  SetThreadPSpace(static_cast<PSpace*>(context));
  while (WaitForGarbageCollect(cs)) SynchronousGc(cs);
}

void PSpace::RequireNoSpaceLockHeld(const char* what) const {
  if (GetNumCSpacesLockedByThisThread() == 0) return;
  xstring text = what;
  text += ": PSpace \"";
  text += name_;
  text +=
      "\": the calling thread holds a space lock; close a PSpace after the store transaction "
      "that opened it, outside every space lock";
  throw NorvSystemException(text);
}

void PSpace::Close() {
  RequireNoSpaceLockHeld("PSpace::Close");
  {
    // Written first: when the write fails, the PSpace stays open and whole.
    DeclareThreadPSpace context(this);
    host_.WriteGroupOf(this, false);
  }
  Free(true);
}

void PSpace::CloseWithoutWriting() {
  RequireNoSpaceLockHeld("PSpace::CloseWithoutWriting");
  if (HaveChangesToWriteToLss()) {
    TracerX trace;
    trace << "PS: *** PSpace " << name_ << " closed without writing its changes\n";
  }
  Free(false);
}

void PSpace::Free(bool write) {
  CSpace* const space = cspace_;
  {
    DeclareThreadPSpace context(this);
    // The store's threads first finish the jobs of this PSpace's binds; then the eviction of
    // every node frees the nodes that are left (also those that dependents still read).
    rot_->WaitForJobs();
    StopGcAndEvictAllDgsNodes(cspace_);
    rot_->Close();
    if (write) {
      host_.OnClosePSpace(this);
    } else {
      host_.OnDiscardPSpace(this);
    }
    // Every object goes with the space: the table goes first, whole, so that their collection
    // finds no entries to erase.
    rot_->ForgetResidentObjects();
    Destroy(cspace_);
    cspace_ = nullptr;
    host_.RemoveFromDirectory(this);
  }
  // The calling thread keeps neither this PSpace nor its destroyed space as its current one
  // (a runtime transaction or an outer scope may have left them so): its next call that looks
  // for its store or space finds none instead of freed memory.
  if (GetThreadPSpace() == this) SetThreadPSpace(nullptr);
  if (GetThreadCSpace() == space) SetThreadCSpace(nullptr);
  delete this;
}

void PSpace::Transfer(PSpace& source) {
  ++changeCount_;
  // Both sides of the move are written in one store-file transaction: after a crash the objects
  // are either still the source's or wholly this PSpace's, never in neither or both.
  host_.MergeTxnGroups(this, &source);
  StopGc(source.cspace_);
  // The nodes of asynchronous binds belong to the source's table; they must not move with its
  // space.
  source.rot_->EvictNodes();
  // The source's root object moves with its space's objects; it must stop speaking for the
  // source, which gets a fresh one.
  source.rootObject_->pspace = nullptr;
  RemoveGcRoot(source.cspace_, source.rootObject_->AsIObject());
  TransferCSpace(source.cspace_, cspace_);
  source.rootObject_ = CreateRootObject(&source, source.cspace_);
  dos_->Transfer(*source.dos_);
  rot_->TransferResidentObjects(*source.rot_);
  deletionQueue_->Transfer(*source.deletionQueue_);
  if (deletionQueue_->HaveRequests()) dos_->MarkAsDirty();
  // The source's stored queue still names what moved: its record is rewritten in the same
  // group write, or a reopen would delete objects that now live here.
  if (source.deletionQueue_->IsDirty()) source.dos_->MarkAsDirty();
  source.roots_.Clear();
  if (source.roots_.IsDirty()) source.dos_->MarkAsDirty();
}

OID PSpace::AllocateOid(std::uint32_t oidHigh, bool /*useIncrementalOidAllocations*/) {
  // The store file hands out the next id of the high part either way; taking them in batches
  // spares its id mutex for each object.
  if (oidHigh != oidBatchHigh_ || oidBatchAt_ == oidBatchEnd_ || !IsLockedByThisThread(cspace_)) {
    RefillOidBatch(oidHigh);  // which also reports a missing lock
  }
  return OID(oidBatch_[oidBatchAt_++], oidHigh);
}

void PSpace::RefillOidBatch(std::uint32_t oidHigh) {
  if (!IsLockedByThisThread(cspace_)) {
    xstring text = "PSpace::AllocateOid: PSpace \"";
    text += name_;
    text += "\": the calling thread does not hold its space lock";
    throw NorvSystemException(text);
  }
  Seid seids[kOidBatch];
  host_.Lss()->AllocateSeids(oidHigh, seids, kOidBatch);
  for (std::uint32_t i = 0; i < kOidBatch; ++i) oidBatch_[i] = seids[i].GetLow();
  oidBatchHigh_ = oidHigh;
  oidBatchAt_ = 0;
  oidBatchEnd_ = kOidBatch;
}

void PSpace::MakeObjectPersist(ptr<IPersistable> p, bool makeReachableObjectsPersist) {
  CheckCanBecomePersistent(p);  // before an OID is spent on it
  Adopt(p, AllocateOid(oidHigh_, useIncrementalOidAllocations_), makeReachableObjectsPersist);
}

void PSpace::MakeObjectPersist(std::uint32_t affiliateOidLow, ptr<IPersistable> p) {
  affiliateOidLow_ = affiliateOidLow;
  MakeObjectPersist(p, false);
}

namespace {

// The two refusals of CheckCanBecomePersistent, kept out of line: the check runs for every
// object made persistent, and building a message is for the rare failure.
[[noreturn, gnu::cold, gnu::noinline]] void ThrowAlreadyPersistent(ptr<IPersistable> p, OID held,
                                                                   const xstring& name) {
  StringStream text;
  text << "Object of class " << p.table()->GetReflectedClass(p.object()).GetName()
       << " is already persistent with oid=" << held << "; PSpace \"" << name
       << "\" cannot give it a second OID";
  throw ObjectAlreadyPersistentException(text.str(), held);
}

[[noreturn, gnu::cold, gnu::noinline]] void ThrowOfAnotherPSpace(ptr<IPersistable> p,
                                                                 const xstring& owner,
                                                                 const xstring& name) {
  StringStream text;
  text << "Object of class " << p.table()->GetReflectedClass(p.object()).GetName()
       << " lies in the space of PSpace \"" << owner
       << "\" and cannot be made persistent in PSpace \"" << name << "\"";
  throw ObjectOfAnotherPSpaceException(text.str(), owner, name);
}

}  // namespace

void PSpace::CheckCanBecomePersistent(ptr<IPersistable> p) const {
  const OID held = norv::GetOid(p);
  if (!held.IsNull()) ThrowAlreadyPersistent(p, held, name_);
  // Mostly a new object of this PSpace's own space: no need to look its PSpace up.
  CSpace* const cs = GetAssociatedCSpace(p);
  if (cs == nullptr || cs == cspace_) return;
  const PSpace* owner = GetPSpaceOfCSpace(cs);
  if (owner != nullptr && owner != this) ThrowOfAnotherPSpace(p, owner->name_, name_);
}

bool PSpace::MakeObjectPersistWithGivenOID(ptr<IPersistable> p, OID oid,
                                           bool makeReachableObjectsPersist) {
  CheckCanBecomePersistent(p);
  if (makeReachableObjectsPersist) {
    // A given OID may complete an asynchronous bind waiting for it, which hands `p` out at
    // once: so nothing may be taken back after that, and what it reaches is checked first.
    CheckSubTreesAdoptableVisitor check(this);
    p.table()->VisitPrefs(p.object(), check);
  }
  return Adopt(p, oid, makeReachableObjectsPersist);
}

bool PSpace::Adopt(ptr<IPersistable> p, OID oid, bool makeReachableObjectsPersist) {
  AdoptionScope scope(*this);
  if (!AddPersistent(p, oid)) return false;
  if (makeReachableObjectsPersist) {
    MakeReachableObjectsPersist(p);
  } else {
    // Its references to persistent objects are stored with it, each one more reference.
    NoteReferencesVisitor visitor(*deletionQueue_);
    p.table()->VisitPrefs(p.object(), visitor);
  }
  scope.Keep();
  return true;
}

bool PSpace::AddPersistent(ptr<IPersistable> p, OID oid) {
  // Noted before anything changes, so that a failure below is undone too.
  if (adoptionDepth_ > 0) adoptedOids_.push_back(oid.GetValue());
  // The resident table reads an entry's key from its object: the OID goes in first, and back
  // out when the entry is refused.
  const OID before = norv::GetOid(p);
  SetOid(p, oid);
  bool added = false;
  try {
    added = rot_->AddResidentObject(oid, p);
  } catch (...) {
    SetOid(p, before);
    if (adoptionDepth_ > 0) adoptedOids_.pop_back();
    throw;
  }
  if (!added) {
    SetOid(p, before);
    if (adoptionDepth_ > 0) adoptedOids_.pop_back();
    return false;
  }
  ++changeCount_;
  SetPersistableDirtyFlag(p);
  AddPOToDirtyObjectSet(p);
  return true;
}

void PSpace::UndoAdoptionsSince(std::size_t mark) noexcept {
  std::int64_t undone = 0;
  // Newest first. Each OID was given here, so every sharing note of it was made here too.
  for (std::size_t i = adoptedOids_.size(); i-- > mark;) {
    const OID oid = OID::FromValue(adoptedOids_[i]);
    const ptr<IPersistable> p = rot_->FindLiveResidentObject(oid);
    if (!p || norv::GetOid(p) != oid) continue;  // its AddPersistent failed before the OID was set
    rot_->RemoveResidentObject(oid, p);
    deletionQueue_->ForgetShared(oid);
    SetOid(p, OID());
    ClearPersistableDirtyFlag(p);
    ++undone;
  }
  adoptedOids_.resize(mark);
  dos_->ForgetTransient(undone);
}

void PSpace::MakeReachableObjectsPersist(ptr<IPersistable> p) {
  MakePersistVisitor visitor(*this);
  visitor.Run(p);
}

void PSpace::DeclareReachable(ptr<const IPersistable> from, ptr<const IPersistable> to,
                              bool makeReachableObjectsPersist) {
  if (!from || !to) return;
  const OID fromOid = norv::GetOid(from);
  if (fromOid.IsNull()) return;
  if (!norv::GetOid(to).IsNull()) {
    deletionQueue_->NoteReference(norv::GetOid(to));  // one more reference to it
    return;
  }
  affiliateOidLow_ = fromOid.GetLow();
  MakeObjectPersist(NonConst(to), makeReachableObjectsPersist);
}

void PSpace::MarkPersistableAsDirtyWithoutTrace(ptr<const IPersistable> p) {
#ifndef NDEBUG
  // Every change of a persistent object happens under its PSpace's space lock: the writer
  // stores the object and clears its dirty flag under the same lock, and the dirty set is
  // queued into without a mutex.
  if (!IsLockedByThisThread(cspace_)) {
    TraceAssertionError(__FILE__, "a persistent object changed without its space lock", __LINE__);
    std::abort();
  }
#endif
  ++changeCount_;
  const OID oid = norv::GetOid(p);
  if (oid.IsNull()) return;
  // Called before each change of the object, dirty or not: deletion's marks rescan it.
  deletionQueue_->OnObjectChanging(oid);
  if (IsPersistableDirty(p)) return;
  SetPersistableDirtyFlag(p);
  AddPOToDirtyObjectSet(p);
}

void PSpace::MarkPersistableAsDirtyWithTrace(ptr<const IPersistable> p) {
  MarkPersistableAsDirtyWithoutTrace(p);
  if (!norv::GetOid(p).IsNull()) SetTraceOnWriteFlag(p);
}

ptr<IPersistable> PSpace::TryBindObject(OID oid) { return rot_->FindOrLoadLiveObject(oid); }
ptr<IPersistable> PSpace::BindObjectIfMemoryResident(OID oid) {
  return rot_->FindLiveResidentObject(oid);
}
MAsyncBind PSpace::AsyncBind2(OID oid) { return rot_->AsyncBind2(oid); }
ptr<IPersistable> PSpace::AsyncBind(OID oid) { return rot_->AsyncBind(oid); }
IAsyncBindRequestHandler* PSpace::GetAsyncBindRequestHandler() const {
  CSpaceLock lock(cspace_, CSLM_WRITE);
  return rot_->GetAsyncBindRequestHandler();
}
void PSpace::SetAsyncBindRequestHandler(IAsyncBindRequestHandler* handler) {
  // The handler is only ever called under the space lock, so once the lock is ours no call of
  // the handler replaced here is in progress, and none starts after: its owner may destroy it.
  CSpaceLock lock(cspace_, CSLM_WRITE);
  rot_->SetAsyncBindRequestHandler(handler);
}
void PSpace::MakeMemoryResident(OID oid) { rot_->MakeMemoryResident(oid); }

ptr<IPersistable> PSpace::BindObject(OID oid) {
  ptr<IPersistable> p = TryBindObject(oid);
  if (!p) throw DerefDanglingOidException(oid);
  return p;
}

ptr<IPersistable> PSpace::AlwaysLoadPOGivenOid(OID oid) {
  return host_.AlwaysLoadObject(oid, nullptr);
}

ptr<IPersistable> PSpace::TryLoadPOGivenOid(OID oid) { return host_.TryLoadObject(oid, nullptr); }

void PSpace::OnGarbageCollectPersistable(ptr<IPersistable> p) {
  const OID oid = norv::GetOid(p);
  if (!oid.IsNull()) rot_->RemoveResidentObject(oid, p);
}

bool PSpace::AddRoot(const char* name, ptr<IPersistable> p) {
  DeclareThreadPSpace context(this);
  ++changeCount_;
  if (!roots_.AddRoot(this, name, p)) return false;
  deletionQueue_->OnRootsChanged();
  dos_->MarkAsDirty();
  return true;
}

ptr<IPersistable> PSpace::GetRoot(const char* name) {
  DeclareThreadPSpace context(this);
  return roots_.GetRoot(name);
}

bool PSpace::RemoveRoot(const char* name) {
  DeclareThreadPSpace context(this);
  if (!roots_.RemoveRoot(name)) return false;
  dos_->MarkAsDirty();
  return true;
}

void PSpace::AsyncPermanentlyDeleteObject(ptr<IPersistable> p) {
  deletionQueue_->AsyncPermanentlyDeleteObject(p);
}

void PSpace::AsyncPermanentlyDeleteSubTree(ptr<IPersistable> p) {
  deletionQueue_->AsyncPermanentlyDeleteSubTree(p);
}

void PSpace::SyncPermanentlyDeleteObject(ptr<IPersistable> p) {
  // Another PSpace's table would go on binding the object: its entry is not this table's.
  const PSpace* owner = GetAssociatedPSpace(p);
  if (owner != nullptr && owner != this) {
    throw NorvSystemException(
        "SyncPermanentlyDeleteObject: the object lies in another PSpace; delete it through its "
        "own");
  }
  MarkPersistableAsDirtyWithoutTrace(p);
  rot_->SetPermanentlyDeleted(p, true);
}

void PSpace::WriteDirtyObjectsToLss(ILssTransaction& txn) {
  // First: it may note sharing (the deletion queue's record) and make objects persistent.
  dos_->TraceMarkedObjects();
  rootsUncommitted_ = roots_.IsDirty();
  dqUncommitted_ = deletionQueue_->IsDirty();
  roots_.WriteToLssIfDirty(txn);
  deletionQueue_->WriteDQToLssIfDirty(roots_.GetDeletionQueueOid(), this, txn);
  dos_->WriteChangesToLSS(txn);
}

void PSpace::OnGroupCommitted() {
  rootsUncommitted_ = false;
  dqUncommitted_ = false;
  dos_->OnCommitted();
}

void PSpace::OnGroupCommitFailed() {
  if (rootsUncommitted_) {
    roots_.MarkDirty();
    dos_->MarkAsDirty();
    rootsUncommitted_ = false;
  }
  if (dqUncommitted_) {
    // The requests it took into its queue were not stored: the next write stores them.
    deletionQueue_->MarkDirty();
    dos_->MarkAsDirty();
    dqUncommitted_ = false;
  }
  dos_->OnCommitFailed();
}

void PSpace::WriteDirtyObjectsToLss(bool flushToDisk) { host_.WriteGroupOf(this, flushToDisk); }

void PSpace::VisitObjects(IObjectVisitor& visitor) const {
  roots_.VisitObjects(visitor);
  dos_->VisitObjects(visitor);
}

// ---- Free functions

namespace {
PSpace& ThreadPSpace() {
  PSpace* ps = GetThreadPSpace();
  if (ps == nullptr) {
    throw NorvSystemException("This operation needs a current PSpace on this thread");
  }
  return *ps;
}
}  // namespace

ptr<IPersistable> BindObjectGivenOid(OID oid) { return ThreadPSpace().BindObject(oid); }
ptr<IPersistable> TryBindObjectGivenOid(OID oid) { return ThreadPSpace().TryBindObject(oid); }
ptr<IPersistable> BindObjectInMemoryGivenOid(OID oid) {
  return ThreadPSpace().BindObjectIfMemoryResident(oid);
}
ptr<IPersistable> AsyncBindObjectInMemoryGivenOid(OID oid) { return ThreadPSpace().AsyncBind(oid); }
MAsyncBind AsyncBind2(PSpace* ps, OID oid) { return ps->AsyncBind2(oid); }
bool AddPSpaceRoot(const char* name, ptr<IPersistable> root) {
  return ThreadPSpace().AddRoot(name, root);
}
ptr<IPersistable> GetPSpaceRoot(const char* name) { return ThreadPSpace().GetRoot(name); }
bool RemovePSpaceRoot(const char* name) { return ThreadPSpace().RemoveRoot(name); }

void AsyncPermanentlyDeleteObject(ptr<IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->AsyncPermanentlyDeleteObject(p);
}
void AsyncPermanentlyDeleteSubTree(ptr<IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->AsyncPermanentlyDeleteSubTree(p);
}
void SyncPermanentlyDeleteObject(ptr<IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->SyncPermanentlyDeleteObject(p);
}
void SyncPermanentlyDeleteSubTree(ptr<IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->SyncPermanentlyDeleteSubTree(p);
}
void DeclareReachable(ptr<const IPersistable> parent, ptr<const IPersistable> child, bool trace) {
  if (PSpace* ps = GetAssociatedPSpace(parent)) ps->DeclareReachable(parent, child, trace);
}
void MarkPersistentAsDirtyWithoutTrace(ptr<const IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->MarkPersistableAsDirtyWithoutTrace(p);
}

void MarkPersistentAsDirtyWithTrace(ptr<const IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->MarkPersistableAsDirtyWithTrace(p);
}
void OnGarbageCollectPersistable(ptr<IPersistable> p) {
  if (PSpace* ps = GetAssociatedPSpace(p)) ps->OnGarbageCollectPersistable(p);
}

PersistStore* GetPersistStore(PSpace* ps) { return ps->GetPersistStore(); }
ROT& RotOf(PSpace& ps) { return ps.GetRot(); }

void* BootstrapPSpaceRoot2(const ReflectedClass& rc, const char* name) {
  if (ptr<IPersistable> existing = GetPSpaceRoot(name)) {
    return &existing.table()->GetReflectedClass(existing.object()) == &rc ? existing.object()
                                                                          : nullptr;
  }
  if (!rc.CanCreateInstance()) {
    throw NorvSystemException("BootstrapPSpaceRoot: class " + rc.GetName() +
                              " cannot create instances");
  }
  const ptr<IObject> object = rc.CreateInstance();
  const ptr<IPersistable> p = qicast<IPersistable>(object);
  if (!p) {
    object.table()->Destroy(object.object());
    throw TypeMismatchException(&rc, &IPersistable::Reflected());
  }
  RegisterGcObject(ThreadPSpace().GetCSpace(), object);
  p.table()->OnCreate(p.object(), true);
  AddPSpaceRoot(name, p);
  return p.object();
}

void* BootstrapPSpaceRoot(const ReflectedClass& rc, const char* name) {
  PSpace& ps = ThreadPSpace();
  CSpaceLock lock(ps.GetCSpace(), CSLM_WRITE);
  void* object = BootstrapPSpaceRoot2(rc, name);
  if (object != nullptr) {
    const ptr<IPersistable> p = ps.GetRoot(name);
    AddGcRoot(ps.GetCSpace(), p);
  }
  return object;
}

}  // namespace norv
