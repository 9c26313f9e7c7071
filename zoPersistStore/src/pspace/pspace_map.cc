/*
 * Keeps the store's directory of PSpaces by name, one mutex guarding every entry's OID, committed
 * flag, open PSpace and opening flag, and the dirty flag. OpenPSpace works in three steps: it
 * reserves or creates the entry under the mutex, builds the PSpace without holding the mutex, then
 * publishes the pointer or rolls the entry back. CommitPSpace, UncommitPSpace and MarkDirty decide
 * what WriteIfDirty writes, and Serialise writes only committed entries and clears the dirty flag.
 * Read replaces the whole map from the stored record, and every loaded entry is committed and not
 * open.
 */
#include "pspace/pspace_map.h"

#include "identity/oid_serialisation.h"
#include "store/entry_count.h"
#include "store/record_reader.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {

namespace {
// The schema number that Serialise writes ahead of the entries and that Deserialise hands to
// DeserialiseSchema.
constexpr int kDirectorySchema = 1;
}  // namespace

PSpace* PSpaceMap::OpenPSpace(ILogStructuredStore& lss, std::uint32_t oidHigh, const char* name,
                              EOpenMode mode, CSpace* cs) {
  OID oid;
  bool createNew = false;
  {
    MutexLock lock(mutex_);
    auto it = map_.find(name);
    if (it != map_.end()) {
      // A create-new request for an existing name is refused here, before the entry has been
      // touched.
      if (mode == OM_CREATE_NEW) throw OpenPSpaceException(mode, name);
      // The opening flag is checked as well as the pointer, because while another thread is still
      // building the PSpace the pointer stays null.
      if (it->second.pspace != nullptr || it->second.opening) {
        xstring text = "PSpace \"";
        text += name;
        text += "\" is open already; close it before opening it again";
        throw NorvSystemException(text);
      }
      oid = it->second.oid;
      // Reserving the name: from here a second open is refused until either the publish step or
      // the catch block clears the flag.
      it->second.opening = true;
    } else {
      if (mode == OM_OPEN_EXISTING || mode == OM_DELETE_EXISTING) {
        throw OpenPSpaceException(mode, name);
      }
      // The new OID is built from the seid as it stands after AllocateAffiliateSeid, which starts
      // from (oidHigh, 0).
      Seid seid(oidHigh, 0);
      lss.AllocateAffiliateSeid(seid);
      oid = OID(seid);
      createNew = true;
      // The new entry starts uncommitted and opening. GetNumPSpaces counts it at once, but
      // GetCommittedEntries and Serialise skip it until CommitPSpace.
      map_.emplace(xstring(name), Entry{oid, false, nullptr, true});
    }
  }
  // Built outside the mutex: the PSpace reads its records and may wait for a supplied space's
  // lock, and threads holding space locks take the directory's mutex (the writer's commits).
  // The entry is marked as opening meanwhile, so a second open of the name is refused.
  PSpace* ps = nullptr;
  try {
    ps = new PSpace(host_, name, oid, createNew, cs);
  } catch (...) {
    MutexLock lock(mutex_);
    auto it = map_.find(name);
    // Rollback: an entry inserted by this call is erased, so a failed create leaves the name
    // absent. An existing entry only loses its opening flag, so it can be opened again.
    if (createNew) {
      map_.erase(it);
    } else {
      it->second.opening = false;
    }
    // The PSpace constructor's own exception goes to the caller unchanged.
    throw;
  }
  {
    MutexLock lock(mutex_);
    // The lookup is not checked against end: this call reserved the entry, and nothing in this
    // file erases an opening entry except the rollback above.
    Entry& e = map_.find(name)->second;
    e.pspace = ps;
    e.opening = false;
  }
  return ps;
}

// Example: the first call for an entry returns true and sets dirty_. A second call returns false
// and leaves dirty_ as it was, so only the first caller's UncommitPSpace clears the flag.
bool PSpaceMap::CommitPSpace(PSpace* ps) {
  MutexLock lock(mutex_);
  auto it = map_.find(ps->GetName());
  if (it == map_.end() || it->second.committed) return false;
  it->second.committed = true;
  dirty_ = true;
  return true;
}

void PSpaceMap::RemovePSpace(PSpace* ps) {
  MutexLock lock(mutex_);
  auto it = map_.find(ps->GetName());
  // If a different PSpace is now recorded under this name, the entry is left untouched.
  if (it != map_.end() && it->second.pspace == ps) it->second.pspace = nullptr;
}

std::size_t PSpaceMap::GetNumPSpaces() const {
  MutexLock lock(mutex_);
  return map_.size();
}

// The pointers are copied under the mutex. The vector is a snapshot and can be out of date as soon
// as the lock is released.
xvector<PSpace*> PSpaceMap::GetOpenPSpaces() const {
  MutexLock lock(mutex_);
  xvector<PSpace*> open;
  for (const auto& [name, e] : map_) {
    if (e.pspace != nullptr) open.push_back(e.pspace);
  }
  return open;
}

xvector<std::pair<xstring, OID>> PSpaceMap::GetCommittedEntries() const {
  MutexLock lock(mutex_);
  xvector<std::pair<xstring, OID>> entries;
  for (const auto& [name, e] : map_) {
    if (e.committed) entries.emplace_back(name, e.oid);
  }
  return entries;
}

bool PSpaceMap::IsDirty() const {
  MutexLock lock(mutex_);
  return dirty_;
}

// ReadRecord returning false means no record exists at kSeid. A store without its directory is
// refused.
void PSpaceMap::Read(ILogStructuredStore& lss) {
  if (!store_detail::ReadRecord(lss, OID(kSeid), "PSpace directory",
                                [this](InputArchive& ar) { Deserialise(ar); })) {
    throw NorvSystemException("PersistStore is missing its PSpace directory");
  }
}

// IsDirty and Serialise each take the mutex separately. An entry committed between the two calls
// is still written, and Serialise itself clears dirty_.
bool PSpaceMap::WriteIfDirty(ILssTransaction& txn) {
  if (!IsDirty()) return false;
  // AutoCloser owns the stream, so it is closed if Serialise throws. Release then hands the stream
  // over so that Close runs exactly once, here.
  AutoCloser<ICloseableOutputStream> stream(txn.WriteSerialElement(kSeid));
  {
    // The archive goes out of scope before Close, so it is no longer using the stream when the
    // stream is closed.
    Archive ar(stream.get());
    Serialise(ar);
  }
  stream.Release()->Close();
  return true;
}

void PSpaceMap::UncommitPSpace(PSpace* ps) {
  MutexLock lock(mutex_);
  auto it = map_.find(ps->GetName());
  // Only the PSpace currently recorded for the name can clear the flag. An entry whose PSpace was
  // removed or replaced stays committed.
  if (it != map_.end() && it->second.pspace == ps) it->second.committed = false;
}

void PSpaceMap::MarkDirty() {
  MutexLock lock(mutex_);
  dirty_ = true;
}

// The committed entries are counted first because the count comes before them in the record.
// Example: a (committed), b (not), c (committed) gives count 2, then a, then c.
void PSpaceMap::Serialise(Archive& ar) {
  MutexLock lock(mutex_);
  std::uint32_t committed = 0;
  for (const auto& [name, e] : map_) committed += e.committed ? 1 : 0;
  SerialiseSchema(ar, kDirectorySchema);
  SerialiseVariableLengthUint(ar, committed);
  for (const auto& [name, e] : map_) {
    if (!e.committed) continue;
    SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(name.size()));
    ar.WriteBytes(name.data(), name.size());
    SerialiseOid(ar, e.oid);
  }
  dirty_ = false;
}

// The record is decoded into a local map without the lock, then swapped in under the mutex, so no
// reader ever sees a half-loaded directory. A repeated name in the record keeps its first OID.
void PSpaceMap::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kDirectorySchema, schema);
  std::map<xstring, Entry> entries;
  const std::uint32_t n = store_detail::ReadEntryCount(ar);
  for (std::uint32_t i = 0; i < n; ++i) {
    xstring name(store_detail::ReadEntryCount(ar), '\0');
    ar.ReadBytes(name.data(), name.size());
    OID oid;
    DeserialiseOid(ar, oid);
    entries.try_emplace(std::move(name), Entry{oid, true, nullptr, false});
  }
  MutexLock lock(mutex_);
  // The swap discards every previous entry, including any open PSpace pointers and uncommitted
  // names.
  map_.swap(entries);
  dirty_ = false;
}

}  // namespace norv
