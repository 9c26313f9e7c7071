/*
 * Gives each distinct type description an id under the map's mutex, storing entries in a deque
 * indexed by id - 1 beside a map from description back to id. Operations are resolved on first
 * GetTypeOps and cached in the entry. Serialise writes entries in id order and Deserialise
 * rebuilds them in that order, so ids stay the same across a reopen.
 */
#include "store/type_ops_map.h"

#include "identity/oid_serialisation.h"
#include "store/entry_count.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {

namespace {
constexpr int kTypeOpsMapSchema = 1;
}  // namespace

std::int64_t TypeOpsMap::GetTypeOpsId(const ReflectionByteCodeValue& description,
                                      const TypeOps& ops, bool& added) {
  MutexLock lock(mutex_);
  added = false;
  if (auto it = idOfDescription_.find(description); it != idOfDescription_.end()) {
    return it->second;
  }
  entries_.push_back(Entry{description, &ops});
  // The id is the deque's size after the push, so the third new description gets 3 and id 0 never
  // occurs.
  const auto id = static_cast<std::int64_t>(entries_.size());
  idOfDescription_.emplace(description, id);
  added = true;
  return id;
}

BcTypeOps TypeOpsMap::GetTypeOps(std::int64_t id) {
  MutexLock lock(mutex_);
  // Rejects 0, negative ids and any id past the last entry.
  if (id < 1 || id > static_cast<std::int64_t>(entries_.size())) throw BadTypeOpsIdException(id);
  Entry& entry = entries_[static_cast<std::size_t>(id - 1)];
  // A failed lookup leaves the entry null, so a later call tries FindTypeOps again.
  if (entry.typeOps == nullptr)
    entry.typeOps = FindTypeOps(entry.description.AsReflectionByteCode());
  if (entry.typeOps == nullptr) throw TypeOpsNotFoundException(entry.description);
  return BcTypeOps{&entry.description, entry.typeOps};
}

std::int64_t TypeOpsMap::GetNumEntries() const {
  MutexLock lock(mutex_);
  return static_cast<std::int64_t>(entries_.size());
}

void TypeOpsMap::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kTypeOpsMapSchema);
  // The count and the entries are written under one lock, so the count matches the descriptions
  // that follow it.
  MutexLock lock(mutex_);
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(entries_.size()));
  for (const Entry& entry : entries_) entry.description.Serialise(ar);
}

void TypeOpsMap::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kTypeOpsMapSchema, schema);
  // The count is checked against the bytes left before resize allocates for it.
  const std::uint32_t n = store_detail::ReadEntryCount(ar);
  MutexLock lock(mutex_);
  entries_.clear();
  entries_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    entries_[i].description.Deserialise(ar);
    // Assignment overwrites the earlier id, so a description stored twice maps to its later id.
    idOfDescription_[entries_[i].description] = static_cast<std::int64_t>(i) + 1;
  }
}

}  // namespace norv
