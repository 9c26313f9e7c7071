#include "zoPersistStore/store/persist_store.h"

#include <exception>

#include "lock_ranks.h"
#include "store/persist_store_parts.h"
#include "writer/persist_operation_callbacks.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

PersistStore::PersistStore(const char* lssPath, EOpenMode openMode,
                           const PersistStoreSettings& settings)
    : writerStartMu_(lock_ranks::kStoreWriterStart),
      parts_(std::make_unique<Parts>(*this)),
      root_(parts_->root),
      pspaceMap_(parts_->pspaceMap),
      dosWriter_(parts_->dosWriter),
      asyncLoadThread_(parts_->asyncLoadThread),
      asyncUpdateRotThread_(parts_->asyncUpdateRotThread) {
  lss_ =
      CreateOrOpenLSS(lssPath, settings.deltasDirPath, createdNew_, openMode, settings.lssSettings);
  Init(settings);
}

PersistStore::PersistStore(ILogStructuredStore* lss, bool createdNew,
                           const PersistStoreSettings& settings)
    : createdNew_(createdNew),
      writerStartMu_(lock_ranks::kStoreWriterStart),
      lss_(lss),
      parts_(std::make_unique<Parts>(*this)),
      root_(parts_->root),
      pspaceMap_(parts_->pspaceMap),
      dosWriter_(parts_->dosWriter),
      asyncLoadThread_(parts_->asyncLoadThread),
      asyncUpdateRotThread_(parts_->asyncUpdateRotThread) {
  Init(settings);
}

void PersistStore::Init(const PersistStoreSettings& settings) {
  try {
    // A store file without any element is new, or one whose creation was cut short before
    // its first transaction committed: either way it gets its two records now.
    if (createdNew_ || (!lss_->IsReadOnly() && lss_->GetStats().numSerialElements == 0)) {
      WriteInitialRecords();
    } else {
      root_.Read(*lss_, settings.translationTable);
      pspaceMap_.Read(*lss_);
    }
    // The threads of asynchronous binds start with the first such bind (ROT::AsyncBind2).
    if (settings.startObjectDeletion) StartObjectDeletion();
  } catch (...) {
    asyncLoadThread_.Stop();
    asyncUpdateRotThread_.Stop();
    // The store file is closed on failure, so its lock is not left held.
    try {
      lss_->Close();
    } catch (...) {
    }
    throw;
  }
}

// The root record (1, 0) and the directory (1, 1) own the first ids of OID high word 1, which
// the store file hands out first. An interrupted creation may have taken that high word and
// those ids already; they are taken again only when still free.
void PersistStore::WriteInitialRecords() {
  const SeidHigh h = lss_->AllocateSeidHigh();
  const SeidHigh first = RootPersistStoreObject::kSeid.GetHigh();
  if (h != first && createdNew_) {
    throw NorvSystemException("PersistStore: a new store file did not start at id (1,0)");
  }
  root_.SetOidHighForOidAllocations(first);
  Seid s = lss_->AllocateSeid(first);
  if (s == RootPersistStoreObject::kSeid) s = lss_->AllocateSeid(first);
  if (createdNew_ && s != PSpaceMap::kSeid) {
    throw NorvSystemException("PersistStore: a new store file did not start at id (1,0)");
  }
  ILssTransaction* txn = lss_->OpenTransaction();
  try {
    root_.MarkDirty();
    root_.WriteIfDirty(*txn);
    pspaceMap_.WriteIfDirty(*txn);
  } catch (...) {
    txn->Abort();
    throw;
  }
  txn->Close();
}

PersistStore::~PersistStore() = default;

std::size_t PersistStore::GetNumPSpaces() const { return pspaceMap_.GetNumPSpaces(); }
int PersistStore::GetDosPeriod() const { return dosWriter_.GetSleepTime(); }
void PersistStore::SetDosPeriod(int ms) { dosWriter_.SetSleepTime(ms); }
PSpaceTxnGroupMgr& PersistStore::GetPSpaceTxnGroupMgr() {
  return dosWriter_.GetPSpaceTxnGroupMgr();
}
std::uint32_t PersistStore::GetOidHighForOidAllocations() const {
  return root_.GetOidHighForOidAllocations();
}
bool PersistStore::WriteRootObjectIfDirty(ILssTransaction& txn) const {
  return root_.WriteIfDirty(txn);
}

namespace {

// What every store needs before it reads: the operation callbacks, and the OID-space map's
// class, which a store may hold whether or not this process has used the class yet (a record
// of an unknown class cannot be read). The B+ tree's classes sit above the store; a program
// registers them itself (BPlusTree::RegisterClasses) before a store reads a tree.
void PrepareToOpen() {
  if (GetOperationCallBacks() == nullptr) RegisterPersistOperationCallbacks();
  OidSpaceMap::Class();
}

}  // namespace

PersistStore* OpenPersistStore(const char* lssPath, EOpenMode openMode,
                               const PersistStoreSettings& settings) {
  PrepareToOpen();
  return new PersistStore(lssPath, openMode, settings);
}

PersistStore* OpenPersistStoreOnLss(ILogStructuredStore* lss, bool createdNew,
                                    const PersistStoreSettings& settings) {
  if (lss == nullptr) throw NorvSystemException("OpenPersistStoreOnLss: no store file");
  PrepareToOpen();
  return new PersistStore(lss, createdNew, settings);
}

void PersistStore::Close() {
  if (GetNumCSpacesLockedByThisThread() != 0) {
    // Closing the PSpaces waits for the store's threads, which may need the held lock.
    throw NorvSystemException(
        "PersistStore::Close: the calling thread holds a space lock; close the store outside "
        "every store transaction and space lock");
  }
  std::exception_ptr failure;
  // PSpaces left open would lose their pending changes with the store.
  for (PSpace* ps : pspaceMap_.GetOpenPSpaces()) {
    try {
      ps->Close();
    } catch (...) {
      // The store file refuses writes after a failed one: the PSpace cannot be written, but
      // it must not outlive the store. The failure is thrown below.
      if (!failure) failure = std::current_exception();
      try {
        ps->CloseWithoutWriting();
      } catch (...) {
      }
    }
  }
  {
    MutexLock lock(writerStartMu_);
    if (objectDeletionStarted_.load()) dosWriter_.Stop();
  }
  asyncLoadThread_.Stop();
  asyncUpdateRotThread_.Stop();
  ILogStructuredStore* lss = lss_;
  lss_ = nullptr;
  try {
    lss->Close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  delete this;
  if (failure) std::rethrow_exception(failure);
}

PSpace* PersistStore::OpenPSpace(const char* name, EOpenMode mode, CSpace* cs) {
  PSpace* ps = pspaceMap_.OpenPSpace(*lss_, GetOidHighForOidAllocations(), name, mode, cs);
  dosWriter_.OnOpenPSpace(ps);
  return ps;
}

PersistStoreTxn* PersistStore::OpenTxn(const PSpaceLockMode* modes, ssize_t count) {
  return new PersistStoreTxn(*this, modes, count);
}

std::int64_t PersistStore::GetNumPersistableObjects() {
  WriteAllDirtyObjectsToLss(false);
  // Only committed PSpaces have their two records in the file.
  const auto stored = static_cast<std::int64_t>(pspaceMap_.GetCommittedEntries().size());
  return static_cast<std::int64_t>(lss_->GetStats().numSerialElements) - 2 * stored - 2;
}

void PersistStore::StartObjectDeletion() {
  MutexLock lock(writerStartMu_);
  if (objectDeletionStarted_.load()) return;
  dosWriter_.Start();
  objectDeletionStarted_.store(true);
}

void PersistStore::WriteAllDirtyObjectsToLss(bool flushToDisk) {
  if (objectDeletionStarted_.load()) dosWriter_.ProcessAllGroups(flushToDisk);
}

void PersistStore::Disable() {
  {
    TracerX trace;
    trace << "PS: *** There are dirty objects so disabling writing of objects to disk\n";
  }
  enabled_ = false;
}

OID PersistStore::AllocateOid(OidHigh h) { return OID(lss_->AllocateSeid(h)); }

OID PersistStore::AllocateAffiliateOid(OidLow l) {
  return AllocateAffiliateOid(GetOidHighForOidAllocations(), l);
}

OID PersistStore::AllocateAffiliateOid(OidHigh h, OidLow l) {
  Seid seid(h, l);
  lss_->AllocateAffiliateSeid(seid);
  return OID(seid);
}

std::int64_t PersistStore::GetCid(const ReflectedClass& rc) {
  bool changed = false;
  const std::int64_t cid = root_.GetCidMap().GetCid(rc, changed);
  if (changed) root_.MarkDirty();
  return cid;
}

const ReflectedClass& PersistStore::GetReflectedClass(std::int64_t cid) {
  return root_.GetCidMap().GetReflectedClass(cid);
}

std::int64_t PersistStore::GetTypeOpsId(const ReflectionByteCodeValue& description,
                                        const TypeOps& ops) {
  bool added = false;
  const std::int64_t id = root_.GetTypeOpsMap().GetTypeOpsId(description, ops, added);
  if (added) root_.MarkDirty();
  return id;
}

BcTypeOps PersistStore::GetTypeOps(std::int64_t id) { return root_.GetTypeOpsMap().GetTypeOps(id); }

void Close(PersistStore* ps) { ps->Close(); }
bool CreatedNew(PersistStore* ps) { return ps->CreatedNew(); }
ILogStructuredStore* GetLss(PersistStore* ps) { return ps->GetLss(); }
std::int64_t GetTypeOpsId(PersistStore* ps, const ReflectionByteCodeValue& rbcv,
                          const TypeOps& typeOps) {
  return ps->GetTypeOpsId(rbcv, typeOps);
}
BcTypeOps GetTypeOps(PersistStore* ps, std::int64_t tid) { return ps->GetTypeOps(tid); }

const TypeOps* GetPersistStoreTypeOps(std::int64_t id) {
  PersistStore* store = GetThreadPersistStore();
  if (store == nullptr) {
    throw NorvSystemException("GetPersistStoreTypeOps: the thread has no current PSpace");
  }
  return store->GetTypeOps(id).typeOps;
}

std::int64_t GetPersistStoreTypeOpsId(ReflectionByteCode bc) {
  PersistStore* store = GetThreadPersistStore();
  if (store == nullptr) return 0;
  const TypeOps* ops = FindTypeOps(bc);
  const ReflectionByteCodeValue value(bc, false);
  if (ops == nullptr) throw TypeOpsNotFoundException(value);
  return store->GetTypeOpsId(value, *ops);
}
PSpace* OpenPSpace(PersistStore* ps, const char* name, EOpenMode mode, CSpace* cs) {
  PersistStoreTxn* txn = ps->OpenTxn(nullptr, 0);
  PSpace* p = nullptr;
  try {
    p = txn->OpenPSpace(name, mode, cs);
  } catch (...) {
    txn->Close();
    throw;
  }
  txn->Close();
  return p;
}
PersistStoreTxn* OpenTxn(PersistStore* ps, const PSpaceLockMode* modes, ssize_t count) {
  return ps->OpenTxn(modes, count);
}
std::size_t GetNumPSpaces(PersistStore* ps) { return ps->GetNumPSpaces(); }
std::int64_t GetNumPersistableObjects(PersistStore* ps) { return ps->GetNumPersistableObjects(); }
void StartObjectDeletion(PersistStore* ps) { ps->StartObjectDeletion(); }
void WriteAllDirtyObjectsToLss(PersistStore* ps, bool flushToDisk) {
  ps->WriteAllDirtyObjectsToLss(flushToDisk);
}
int GetDosPeriod(PersistStore* ps) { return ps->GetDosPeriod(); }
void SetDosPeriod(PersistStore* ps, int ms) { ps->SetDosPeriod(ms); }

}  // namespace norv
