#pragma once

#include <atomic>
#include <cstdint>

#include "store/cid_map.h"
#include "store/type_ops_map.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/persist_store_settings.h"

namespace norv {

// The record of what the whole store needs: the class-id map, the type-ops map and the OID high
// word under which the store allocates its own records. Stored at serial element (1, 0).
//
// Stored layout (schema 3): schema; class-id map section; the OID high word as 4 raw
// little-endian bytes; type-ops map section (absent in schema 1); field-schema section (absent
// in schemas 1 and 2). The record ends exactly there. A map without field schemas is written
// as schema 2, without the section.
//
// Thread-safety: the maps lock themselves; the dirty flag is atomic. Read runs at open, before
// the record is shared. WriteIfDirty runs on one thread at a time (the writer).
class NORV_API RootPersistStoreObject {
 public:
  static constexpr Seid kSeid = Seid(1, 0);

  RootPersistStoreObject() = default;
  RootPersistStoreObject(const RootPersistStoreObject&) = delete;
  RootPersistStoreObject& operator=(const RootPersistStoreObject&) = delete;

  // Loads the record of an existing store, renaming stored classes by `table` (may be null);
  // when a name was renamed the record is written back at once in a transaction of its own.
  // Throws NorvSystemException "PersistStore is missing root object" when there is no record,
  // DamagedRecordException (a NorvSystemException) "PersistStore root object is corupt" when
  // it does not decode to exactly its length or holds a damaged field schema, and what the
  // schema, class-id and type description readers throw (newer schema, repeated class name,
  // malformed description).
  void Read(ILogStructuredStore& lss, const ClassNameTranslationTable* table);

  // Writes the record into `txn` when it is dirty and clears the flag. An id added while the
  // record is being written sets the flag again, so a later write stores it.
  // True when it wrote the record: should `txn` not commit, the caller marks it dirty again.
  bool WriteIfDirty(ILssTransaction& txn) const;

  bool IsDirty() const { return dirty_.load(std::memory_order_acquire); }
  void MarkDirty() { dirty_.store(true, std::memory_order_release); }

  std::uint32_t GetOidHighForOidAllocations() const { return oidHigh_; }
  void SetOidHighForOidAllocations(std::uint32_t h) { oidHigh_ = h; }

  CidMap& GetCidMap() { return cidMap_; }
  TypeOpsMap& GetTypeOpsMap() { return typeOpsMap_; }

 private:
  void Serialise(Archive& ar) const;
  void Deserialise(InputArchive& ar, const ClassNameTranslationTable* table);

  mutable std::atomic<bool> dirty_{false};
  std::uint32_t oidHigh_ = 0;  // set at creation or Read, then constant
  CidMap cidMap_;
  TypeOpsMap typeOpsMap_;
};

}  // namespace norv
