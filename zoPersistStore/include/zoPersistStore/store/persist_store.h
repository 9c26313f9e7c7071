#pragma once
// The store: one open store file holding PSpaces of persistent objects. OpenPersistStore opens
// or creates it, OpenPSpace / OpenTxn give the spaces to work in, Close writes what is pending
// and frees it. Also the object-record calls the library's own code uses, and the free forms of
// each call for callers that hold only the pointer.
//
// Thread-safety summary (details at each call):
//  - OpenPersistStore, OpenPersistStoreOnLss and Close: on the application's thread; Close last,
//    when no other thread uses the store or its PSpaces.
//  - every other operation: from any thread while the store is open; OpenPSpace without a
//    space lock held.
// What the store owns (root record, PSpace directory, writer, bind threads) is declared here
// only; the library's code reaches it through GetRootObject, GetPSpaceMap, GetDosWriter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zoLss/lss.h"
#include "zoObject/iobject.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/store/bc_type_ops.h"
#include "zoPersistStore/store/persist_store_settings.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoUtils/mutex.h"
#include "zoUtils/output_stream.h"

namespace norv {

// The store's parts, declared under src/ (the library's own code includes their headers).
class DosWriter;
class PSpaceMap;
class PSpaceTxnGroupMgr;
class RootPersistStoreObject;
struct AsyncLoadJob;
struct AsyncUpdateRotJob;
template <typename Job>
class AsyncJobQueue;
using AsyncLoadThread = AsyncJobQueue<AsyncLoadJob>;
using AsyncUpdateRotThread = AsyncJobQueue<AsyncUpdateRotJob>;

// One open store file. Created by OpenPersistStore, released only by Close.
//
// Life cycle:
//
//   OpenPersistStore --> open --Close--> freed
//                        (Disable only clears the enabled flag)
//
// A new store writes the root store record at (1, 0) and an empty PSpace directory at (1, 1);
// an existing one reads both back. The store owns the store file, the root record, the
// directory and the writer of dirty objects ("Dirty Object Set Writer", started at open when
// the setting startObjectDeletion is set, or by StartObjectDeletion).
//
// Thread-safety: OpenPersistStore and Close on the application's thread; the other operations
// from any thread while the store is open.
class NORV_API PersistStore {
 public:
  PersistStore(const PersistStore&) = delete;
  PersistStore& operator=(const PersistStore&) = delete;

  // Closes the PSpaces still open (which writes their changes), stops the store's threads,
  // closes the store file and frees the store; the pointer dangles afterwards. No other thread
  // may use the store or its PSpaces any more. Throws the first failure (a failed write or final
  // flush); the store is freed all the same, and a PSpace whose write failed is closed without
  // writing (the store file refuses writes after a failed one). Throws NorvSystemException, and
  // changes nothing, when the calling thread holds a space lock.
  void Close();

  // A store transaction over PSpaces whose locks the caller holds in the given modes.
  PersistStoreTxn* OpenTxn(const PSpaceLockMode* modes, ssize_t count);
  // Opens or creates the PSpace `name` (PSpaceMap::OpenPSpace); `cs` null: it gets its own
  // space. The caller must not hold a space lock.
  PSpace* OpenPSpace(const char* name, EOpenMode mode, CSpace* cs = nullptr);
  // Directory entries, committed or not.
  std::size_t GetNumPSpaces() const;
  // Writes all pending changes, then counts the stored objects: the store file's elements less
  // the store's two records and each stored PSpace's two.
  std::int64_t GetNumPersistableObjects();
  // Starts the writer thread unless it runs already. Any thread, several at once included.
  void StartObjectDeletion();
  // Writes every PSpace with pending changes now, when the writer was started; otherwise
  // nothing.
  void WriteAllDirtyObjectsToLss(bool flushToDisk);
  int GetDosPeriod() const;
  // Wakes the writer, then sets its period in milliseconds.
  void SetDosPeriod(int ms);
  PSpaceTxnGroupMgr& GetPSpaceTxnGroupMgr();
  PSpaceMap& GetPSpaceMap() { return pspaceMap_; }
  DosWriter& GetDosWriter() { return dosWriter_; }
  // The threads of asynchronous binds ("AsyncJobQueue"): loading, then installing.
  AsyncLoadThread& GetAsyncLoadThread() { return asyncLoadThread_; }
  AsyncUpdateRotThread& GetAsyncUpdateRotThread() { return asyncUpdateRotThread_; }

  // Traces "PS: *** There are dirty objects so disabling writing of objects to disk" and
  // clears the enabled flag.
  void Disable();
  bool IsEnabled() const { return enabled_; }

  // True when the store file was created empty by this open.
  bool CreatedNew() const { return createdNew_; }
  ILogStructuredStore* GetLss() const { return lss_; }
  std::uint32_t GetOidHighForOidAllocations() const;

  // OIDs never handed out before (the store file allocates them durably).
  OID AllocateOid(OidHigh h);
  // An OID near (store's OID high word, l) / near (h, l).
  OID AllocateAffiliateOid(OidLow l);
  OID AllocateAffiliateOid(OidHigh h, OidLow l);

  // Writes the root store record into `txn` if it changed.
  // True when it was written (WriteIfDirty).
  bool WriteRootObjectIfDirty(ILssTransaction& txn) const;

  // The class id of `rc`, assigned when new; a new id, or a field schema stored or merged on the
  // first call for `rc` (CidMap::GetCid), marks the root record dirty.
  std::int64_t GetCid(const ReflectedClass& rc);
  // Throws BadCidException for an unknown id.
  const ReflectedClass& GetReflectedClass(std::int64_t cid);
  // The type-ops id of a description, assigned when new (which marks the root record dirty).
  std::int64_t GetTypeOpsId(const ReflectionByteCodeValue& description, const TypeOps& ops);
  // Throws BadTypeOpsIdException / TypeOpsNotFoundException.
  BcTypeOps GetTypeOps(std::int64_t id);

  // Object records. A record is the class id of the object (0 for a null object), then what
  // the object's Serialise writes; the element id is the OID. The payload size is reported to
  // the evictor when an object is written and when it is read.
  //
  // Writes the record of `p` (null allowed). May assign a class id.
  void DynCreateSerialise(Archive& ar, ptr<const IPersistable> p);
  // Builds the object of the record [begin, end) with the given OID; `out` is null for a null
  // record. `begin` is advanced past what was read. With `registerWithGc` the new object is
  // handed to the thread's current space; otherwise the caller registers it (and a failed read
  // destroys it). Throws BadCidException, TypeMismatchException (class without IPersistable),
  // DeserialisePersistentObjectException (record shorter or longer than the object read,
  // including a damaged record whose reading ran past its end), and what the class lookup
  // throws. On failure `out` is null.
  void DynCreateDeserialise(InputArchive& begin, const InputArchive& end, ptr<IPersistable>& out,
                            OID oid, bool registerWithGc);
  // The object stored at `oid`, built and registered with the thread's current space (not
  // entered in any resident table), or null when the store has no such element.
  ptr<IPersistable> TryLoadPOGivenOid(OID oid);
  // As TryLoadPOGivenOid; throws DerefDanglingOidException when there is no element.
  ptr<IPersistable> AlwaysLoadPOGivenOid(OID oid);

  // Returns at once: the store applies no flow control to producers of changes.
  void FlowControlDataProducer() {}

  RootPersistStoreObject& GetRootObject() { return root_; }

 private:
  friend NORV_API PersistStore* OpenPersistStore(const char*, EOpenMode,
                                                 const PersistStoreSettings&);
  friend NORV_API PersistStore* OpenPersistStoreOnLss(ILogStructuredStore*, bool,
                                                      const PersistStoreSettings&);
  PersistStore(const char* lssPath, EOpenMode openMode, const PersistStoreSettings& settings);
  PersistStore(ILogStructuredStore* lss, bool createdNew, const PersistStoreSettings& settings);
  // Writes or reads the store's records; on failure closes the store file and rethrows.
  void Init(const PersistStoreSettings& settings);
  void WriteInitialRecords();
  ~PersistStore();

  bool createdNew_ = false;
  // Set once the writer thread runs (StartObjectDeletion, from any thread); read without the
  // mutex by WriteAllDirtyObjectsToLss.
  Mutex writerStartMu_;  // rank lock_ranks::kStoreWriterStart
  std::atomic<bool> objectDeletionStarted_{false};
  ILogStructuredStore* lss_ = nullptr;  // owned; closed by Close
  bool enabled_ = true;
  // The root record, the directory, the writer and the two bind threads, created with the
  // store (src/store/persist_store_parts.h); the references below name them.
  struct Parts;
  std::unique_ptr<Parts> parts_;
  RootPersistStoreObject& root_;
  PSpaceMap& pspaceMap_;
  DosWriter& dosWriter_;
  AsyncLoadThread& asyncLoadThread_;
  AsyncUpdateRotThread& asyncUpdateRotThread_;
};

// Opens or creates the store file at `lssPath` (`openMode` as the store file interprets it).
// Throws what the store file throws (FileException, CorruptLSSException) and
// NorvSystemException for a missing or corrupt root store record; no store remains then.
NORV_API PersistStore* OpenPersistStore(const char* lssPath, EOpenMode openMode,
                                        const PersistStoreSettings& settings);
// As OpenPersistStore over a store file the caller has opened already (`createdNew`: it was
// created empty by that open). The store takes ownership of `lss` and closes it, also when
// this throws. `settings.lssSettings` and `deltasDirPath` are not used.
NORV_API PersistStore* OpenPersistStoreOnLss(ILogStructuredStore* lss, bool createdNew,
                                             const PersistStoreSettings& settings);

// An output stream that only counts the bytes written to it.
class NORV_API StreamLengthCounter : public IOutputStream {
 public:
  void WriteStream(const void*, ssize_t n) override { count_ += n; }
  void FlushStream() override {}
  std::int64_t GetCount() const { return count_; }

 private:
  std::int64_t count_ = 0;
};

// The size of what the object's Serialise writes (its payload, without the class id).
NORV_API std::int64_t MeasurePersistableObjectSize(ptr<const IPersistable> po);
// Reports `size` bytes for the object to the evictor.
NORV_API void SetPersistableSizeForGCEvictor(ptr<const IPersistable> po, std::int64_t size);

// An in-memory copy of `src` and of everything reachable from it through its ordinary
// references (loaded synchronously where needed), in the thread's current space. The copies are
// transient (no OID) and nothing is written. Objects reached twice are copied once, so shared
// targets and cycles are kept; a parent reference points at the copy of the parent when that
// was copied too, otherwise it is cleared. Null for a null `src`, or when some object's class
// can neither be copy-constructed through its TypeOps nor created by name (the partial copy is
// left to the collector). The copies lie in the current PSpace's space; the source may lie in
// another PSpace, whose objects are then bound (loaded where evicted) in that PSpace. Call with
// the space locks of the current PSpace and of the source's PSpace held (LockMultipleCSpaces).
NORV_API ptr<IPersistable> SynchronousDeepCopyPersistableObject(ptr<IPersistable> src);

// Free forms for callers that hold only the pointer.
NORV_API void Close(PersistStore* ps);
NORV_API bool CreatedNew(PersistStore* ps);
NORV_API ILogStructuredStore* GetLss(PersistStore* ps);
NORV_API std::int64_t GetTypeOpsId(PersistStore* ps, const ReflectionByteCodeValue& rbcv,
                                   const TypeOps& typeOps);
NORV_API BcTypeOps GetTypeOps(PersistStore* ps, std::int64_t tid);
// On the store of the thread's current PSpace. GetPersistStoreTypeOps throws
// NorvSystemException without a current store, and what GetTypeOps throws for the id.
// GetPersistStoreTypeOpsId returns 0 without a current store, and throws TypeOpsNotFoundException
// when FindTypeOps knows no operations for `bc`.
NORV_API const TypeOps* GetPersistStoreTypeOps(std::int64_t id);
NORV_API std::int64_t GetPersistStoreTypeOpsId(ReflectionByteCode bc);
// Opens the PSpace in a store transaction of its own; its space is not locked on return.
NORV_API PSpace* OpenPSpace(PersistStore* ps, const char* name, EOpenMode mode, CSpace* cs);
NORV_API PersistStoreTxn* OpenTxn(PersistStore* ps, const PSpaceLockMode* modes, ssize_t count);
NORV_API std::size_t GetNumPSpaces(PersistStore* ps);
NORV_API std::int64_t GetNumPersistableObjects(PersistStore* ps);
NORV_API void StartObjectDeletion(PersistStore* ps);
NORV_API void WriteAllDirtyObjectsToLss(PersistStore* ps, bool flushToDisk);
NORV_API int GetDosPeriod(PersistStore* ps);
NORV_API void SetDosPeriod(PersistStore* ps, int ms);

}  // namespace norv
