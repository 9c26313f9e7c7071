#include "store/cid_map.h"

#include "store/entry_count.h"
#include "zoPersistStore/identity/oid_serialisation.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {

namespace {
constexpr int kCidMapSchema = 1;
}  // namespace

std::int64_t CidMap::GetCid(const ReflectedClass& rc, bool& added) {
  MutexLock lock(mutex_);
  added = false;
  if (auto it = cidOfClass_.find(&rc); it != cidOfClass_.end()) return it->second;
  if (auto it = cidOfName_.find(rc.GetName()); it != cidOfName_.end()) {
    cidOfClass_.emplace(&rc, it->second);
    return it->second;
  }
  entries_.push_back(Entry{rc.GetName(), &rc});
  const auto cid = static_cast<std::int64_t>(entries_.size());
  cidOfName_.emplace(rc.GetName(), cid);
  cidOfClass_.emplace(&rc, cid);
  added = true;
  return cid;
}

const ReflectedClass& CidMap::GetReflectedClass(std::int64_t cid) {
  MutexLock lock(mutex_);
  if (cid < 1 || cid > static_cast<std::int64_t>(entries_.size())) throw BadCidException(cid);
  Entry& entry = entries_[static_cast<std::size_t>(cid - 1)];
  if (entry.rc == nullptr) entry.rc = &FindReflectedClass(entry.name);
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

void CidMap::Deserialise(InputArchive& ar, const ClassNameTranslationTable* table, bool& changed) {
  changed = false;
  std::map<xstring, xstring> renames;
  if (table != nullptr) {
    for (std::int64_t i = 0; i < table->numTranslations; ++i) {
      const ClassNameTranslation& t = table->translations[i];
      if (t.oldClassName == nullptr || t.newClassName == nullptr) continue;
      renames[t.oldClassName] = t.newClassName;
    }
  }
  int schema = 0;
  DeserialiseSchema(ar, kCidMapSchema, schema);
  const std::uint32_t n = store_detail::ReadEntryCount(ar);
  MutexLock lock(mutex_);
  entries_.clear();
  entries_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t length = ar.ReadVarUint32();
    const std::uint8_t* bytes = ar.Require(length);
    xstring name(reinterpret_cast<const char*>(bytes), length);
    ar.Skip(length);
    if (auto it = renames.find(name); it != renames.end()) {
      name = it->second;
      changed = true;
    }
    if (!cidOfName_.emplace(name, static_cast<std::int64_t>(i) + 1).second) {
      throw RepeatedClassNameInCidMapException(name);
    }
    entries_[i].name = std::move(name);
  }
}

}  // namespace norv
