#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "lock_ranks.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/persist_store_settings.h"
#include "zoUtils/mutex.h"

namespace norv {

// The store's class ids. An object record starts with the id of its class instead of the class
// name; ids 1, 2, 3, ... are assigned in the order in which classes are first stored, and id 0
// stands for the null object. The names are kept in the root store record, and so are the
// field schemas of the classes whose records are declared-fields records
// (ReflectedClassInfo::recordSchema), so that a program without those classes reads them.
//
// Invariants:
//   1. A class's stored schema covers every field its stored records name: when a program
//      first stores the class, the schema it declares is merged into the stored one
//      (MergeRecordSchemas keeps the fields of earlier versions).
//   2. A class stored by a program whose class has no schema (its own Serialise) has none:
//      its records are no longer all declared-fields records, so no schema may claim them.
//
// Thread-safety: GetCid, GetReflectedClass, GetFieldSchema and the Serialise functions may be
// called from any thread; the Deserialise functions only on a new map, before it is shared.
class NORV_API CidMap {
 public:
  CidMap() = default;
  CidMap(const CidMap&) = delete;
  CidMap& operator=(const CidMap&) = delete;

  // The id of `rc`, assigned now when the class was never stored. On the first call for `rc`
  // its field schema is stored or merged (invariants 1, 2). `changed` tells whether the map
  // changed (a new id or schema), so that the caller writes it. Classes are matched by name,
  // so two class objects with one name share an id.
  std::int64_t GetCid(const ReflectedClass& rc, bool& changed) NORV_EXCLUDES(mutex_);

  // The class of `cid`, looked up by name on first use. Throws BadCidException for an id the
  // map does not hold, and what FindReflectedClass throws for a name with no registered class.
  const ReflectedClass& GetReflectedClass(std::int64_t cid) NORV_EXCLUDES(mutex_);

  std::int64_t GetNumEntries() const NORV_EXCLUDES(mutex_);
  // The stored class name of `cid`, registered or not. Throws BadCidException for an id the
  // map does not hold.
  xstring GetClassName(std::int64_t cid) const NORV_EXCLUDES(mutex_);

  // The stored field schema of `cid`, null when the class has none. Throws BadCidException
  // for an id the map does not hold.
  std::shared_ptr<const RecordSchema> GetFieldSchema(std::int64_t cid) const NORV_EXCLUDES(mutex_);
  bool HasFieldSchemas() const NORV_EXCLUDES(mutex_);

  // Section layout: schema 1, entry count, then each name as length and raw bytes, in id order.
  void Serialise(Archive& ar) const NORV_EXCLUDES(mutex_);
  // Field-schema section layout: schema 1, count, then for each class with a schema, in id
  // order, its id and its schema (SerialiseRecordSchema).
  void SerialiseFieldSchemas(Archive& ar) const NORV_EXCLUDES(mutex_);

  // Reads a section into this new, empty map, renaming stored classes by `table` (may be null).
  // `changed` tells whether a name was renamed, so that the caller writes the map back.
  // Throws RepeatedClassNameInCidMapException when two entries end up with one name, and what
  // the archive throws on truncated input.
  void Deserialise(InputArchive& ar, const ClassNameTranslationTable* table, bool& changed);
  // Reads a field-schema section into a map that holds the class names (Deserialise). Throws
  // BadRecordSchemaException for a damaged section (ids out of range or not ascending, a bad
  // schema) and what the archive throws on truncated input.
  void DeserialiseFieldSchemas(InputArchive& ar) NORV_EXCLUDES(mutex_);

 private:
  struct Entry {
    xstring name;
    const ReflectedClass* rc = nullptr;          // resolved on first GetReflectedClass
    std::shared_ptr<const RecordSchema> schema;  // null: not a declared class
  };

  // Invariants 1 and 2 for the class `declared` of `entry`; true when the schema changed.
  static bool UpdateSchema(Entry& entry, const std::shared_ptr<const RecordSchema>& declared);

  // The classes of ids 1 .. kResolved once resolved, read without the mutex: an id's class
  // never changes once resolved, so binding reads one word instead of taking the mutex.
  static constexpr std::int64_t kResolved = 256;
  std::atomic<const ReflectedClass*> resolved_[kResolved] = {};
  mutable Mutex mutex_{lock_ranks::kClassIds};
  std::deque<Entry> entries_ NORV_GUARDED_BY(mutex_);  // index = cid - 1
  std::map<xstring, std::int64_t> cidOfName_ NORV_GUARDED_BY(mutex_);
  std::map<const ReflectedClass*, std::int64_t> cidOfClass_ NORV_GUARDED_BY(mutex_);
};

}  // namespace norv
