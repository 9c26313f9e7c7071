/*
 * Maps class objects to store class ids and back, and keeps each class's stored field schema. Ids
 * index entries_ as cid - 1. cidOfName_ and cidOfClass_ find a class's id from its name or its
 * class object. GetReflectedClass resolves a stored name to its class on first use and caches ids
 * up to kResolved in an atomic array that is read without the mutex. Deserialise must run before
 * DeserialiseFieldSchemas, because the latter checks each id against the entries the former
 * created.
 */
#include "store/cid_map.h"

#include "identity/oid_serialisation.h"
#include "store/entry_count.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {

namespace {
constexpr int kCidMapSchema = 1;
constexpr int kFieldSchemasSchema = 1;
}  // namespace

// True when entry.schema changed. A class that declares no schema drops any stored one. A first
// schema is taken as it is. Otherwise the two are merged, and a merge equal to the stored schema
// counts as no change.
bool CidMap::UpdateSchema(Entry& entry, const std::shared_ptr<const RecordSchema>& declared) {
  if (!declared) {
    if (!entry.schema) return false;
    entry.schema = nullptr;
    return true;
  }
  if (!entry.schema) {
    entry.schema = declared;
    return true;
  }
  std::shared_ptr<const RecordSchema> merged = MergeRecordSchemas(*entry.schema, *declared);
  if (SameRecordSchema(*merged, *entry.schema)) return false;
  entry.schema = std::move(merged);
  return true;
}

std::int64_t CidMap::GetCid(const ReflectedClass& rc, bool& changed) {
  MutexLock lock(mutex_);
  changed = false;
  // A class object seen before returns at once, so its schema is merged only once.
  if (auto it = cidOfClass_.find(&rc); it != cidOfClass_.end()) return it->second;
  std::int64_t cid = 0;
  if (auto it = cidOfName_.find(rc.GetName()); it != cidOfName_.end()) {
    cid = it->second;
  } else {
    entries_.push_back(Entry{rc.GetName(), &rc, nullptr});
    // Ids follow push order: the first class pushed makes the size 1, so it gets cid 1 at index 0.
    cid = static_cast<std::int64_t>(entries_.size());
    cidOfName_.emplace(rc.GetName(), cid);
    changed = true;
  }
  // A second class object with an already stored name reaches here with that name's id, and its
  // schema is merged too.
  cidOfClass_.emplace(&rc, cid);
  // Once per class object: later calls take the first branch.
  if (UpdateSchema(entries_[static_cast<std::size_t>(cid - 1)], rc.GetInfo().recordSchema)) {
    changed = true;
  }
  return cid;
}

std::shared_ptr<const RecordSchema> CidMap::GetFieldSchema(std::int64_t cid) const {
  MutexLock lock(mutex_);
  if (cid < 1 || cid > static_cast<std::int64_t>(entries_.size())) throw BadCidException(cid);
  return entries_[static_cast<std::size_t>(cid - 1)].schema;
}

bool CidMap::HasFieldSchemas() const {
  MutexLock lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.schema) return true;
  }
  return false;
}

const ReflectedClass& CidMap::GetReflectedClass(std::int64_t cid) {
  // For example, cid 300 is above kResolved (256), so it always takes the mutex path below.
  const bool fast = cid >= 1 && cid <= kResolved;
  if (fast) {
    // The acquire load pairs with the release store below, so a non-null pointer refers to a fully
    // resolved class.
    if (const ReflectedClass* rc = resolved_[cid - 1].load(std::memory_order_acquire)) return *rc;
  }
  MutexLock lock(mutex_);
  if (cid < 1 || cid > static_cast<std::int64_t>(entries_.size())) throw BadCidException(cid);
  Entry& entry = entries_[static_cast<std::size_t>(cid - 1)];
  // If FindReflectedClass throws, entry.rc stays null and a later call tries the lookup again.
  if (entry.rc == nullptr) entry.rc = &FindReflectedClass(entry.name);
  if (fast) resolved_[cid - 1].store(entry.rc, std::memory_order_release);
  return *entry.rc;
}

xstring CidMap::GetClassName(std::int64_t cid) const {
  MutexLock lock(mutex_);
  if (cid < 1 || cid > static_cast<std::int64_t>(entries_.size())) throw BadCidException(cid);
  return entries_[static_cast<std::size_t>(cid - 1)].name;
}

std::int64_t CidMap::GetNumEntries() const {
  MutexLock lock(mutex_);
  return static_cast<std::int64_t>(entries_.size());
}

void CidMap::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kCidMapSchema);
  MutexLock lock(mutex_);
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(entries_.size()));
  for (const Entry& entry : entries_) {
    SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(entry.name.size()));
    ar.WriteBytes(entry.name.data(), entry.name.size());
  }
}

void CidMap::SerialiseFieldSchemas(Archive& ar) const {
  SerialiseSchema(ar, kFieldSchemasSchema);
  MutexLock lock(mutex_);
  std::uint32_t count = 0;
  // The count is written before the entries, so it is computed first.
  for (const Entry& entry : entries_) count += entry.schema ? 1 : 0;
  SerialiseVariableLengthUint(ar, count);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].schema) continue;
    // Index i is written as id i + 1, matching the 1-based ids that the reader checks.
    SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(i + 1));
    SerialiseRecordSchema(ar, *entries_[i].schema);
  }
}

void CidMap::DeserialiseFieldSchemas(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kFieldSchemasSchema, schema);
  const std::uint32_t n = store_detail::ReadEntryCount(ar);
  MutexLock lock(mutex_);
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t cid = ar.ReadVarUint32();
    // previous starts at 0, so ids must rise strictly from 1. For example, 2 followed by 2 is
    // reported as out of order.
    if (cid <= previous || cid > entries_.size()) {
      throw BadRecordSchemaException(
          "class id " + std::to_string(cid) +
          (cid <= previous ? " out of order" : " is not in the class table"));
    }
    previous = cid;
    entries_[cid - 1].schema = DeserialiseRecordSchema(ar);
  }
}

void CidMap::Deserialise(InputArchive& ar, const ClassNameTranslationTable* table, bool& changed) {
  changed = false;
  std::map<xstring, xstring> renames;
  if (table != nullptr) {
    for (std::int64_t i = 0; i < table->numTranslations; ++i) {
      const ClassNameTranslation& t = table->translations[i];
      // A translation with either name null is ignored.
      if (t.oldClassName == nullptr || t.newClassName == nullptr) continue;
      renames[t.oldClassName] = t.newClassName;
    }
  }
  int schema = 0;
  DeserialiseSchema(ar, kCidMapSchema, schema);
  const std::uint32_t n = store_detail::ReadEntryCount(ar);
  MutexLock lock(mutex_);
  // The lock-free cache is cleared because ids are assigned anew from the section's names.
  for (auto& rc : resolved_) rc.store(nullptr, std::memory_order_relaxed);
  entries_.clear();
  entries_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t length = ar.ReadVarUint32();
    const std::uint8_t* bytes = ar.Require(length);
    xstring name(reinterpret_cast<const char*>(bytes), length);
    ar.Skip(length);
    if (auto it = renames.find(name); it != renames.end()) {
      // The entry takes its new name, so a class looked up under that name finds the stored id.
      name = it->second;
      changed = true;
    }
    // A rename onto a name that is already present, or a name repeated in the section, fails here.
    if (!cidOfName_.emplace(name, static_cast<std::int64_t>(i) + 1).second) {
      throw RepeatedClassNameInCidMapException(name);
    }
    entries_[i].name = std::move(name);
  }
}

}  // namespace norv
