#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "lock_ranks.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/bc_type_ops.h"
#include "zoUtils/mutex.h"

namespace norv {

// The store's type-ops ids: structures that record the types of their values (the B+ tree)
// store a small id instead of the description. Ids 1, 2, 3, ... in order of first use; 0 is
// never assigned. Kept in the root store record.
//
// Thread-safety: GetTypeOpsId, GetTypeOps and Serialise from any thread; Deserialise only on a
// new map, before it is shared.
class NORV_API TypeOpsMap {
 public:
  TypeOpsMap() = default;
  TypeOpsMap(const TypeOpsMap&) = delete;
  TypeOpsMap& operator=(const TypeOpsMap&) = delete;

  // The id of `description`, added with `ops` when new; `added` tells whether it was.
  std::int64_t GetTypeOpsId(const ReflectionByteCodeValue& description, const TypeOps& ops,
                            bool& added) NORV_EXCLUDES(mutex_);

  // The description and operations of `id`; the operations are looked up (FindTypeOps) on
  // first use. Throws BadTypeOpsIdException for an id the map does not hold, and
  // TypeOpsNotFoundException when this program has no operations for the description.
  BcTypeOps GetTypeOps(std::int64_t id) NORV_EXCLUDES(mutex_);

  std::int64_t GetNumEntries() const NORV_EXCLUDES(mutex_);

  // Section layout: schema 1, entry count, then each description in id order.
  void Serialise(Archive& ar) const NORV_EXCLUDES(mutex_);
  // Reads a section into this new, empty map. A description stored twice is found under its
  // later id; both ids stay valid. Throws what the archive or the description reader throws on
  // damaged input.
  void Deserialise(InputArchive& ar);

 private:
  struct Entry {
    ReflectionByteCodeValue description;
    const TypeOps* typeOps = nullptr;  // resolved on first GetTypeOps
  };

  mutable Mutex mutex_{lock_ranks::kTypeOpsIds};
  std::deque<Entry> entries_ NORV_GUARDED_BY(mutex_);  // index = id - 1; never moves an entry
  std::map<ReflectionByteCodeValue, std::int64_t> idOfDescription_ NORV_GUARDED_BY(mutex_);
};

}  // namespace norv
