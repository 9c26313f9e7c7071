/*
 * Holds one PSpace's named roots, each a persistent reference ordered by name, together with the
 * OID of its deletion queue and a dirty flag. AddRoot, RemoveRoot and Clear change the roots and
 * set the flag. WriteToLssIfDirty writes the record at oid_ and clears the flag. ReadFromLss fills
 * the roots from that record. The record holds the schema, the count, name and reference pairs,
 * and then the deletion queue OID.
 */
#include "zoPersistStore/pspace/pspace_roots.h"

#include "deletion/deletion_queue.h"
#include "identity/oid_serialisation.h"
#include "store/entry_count.h"
#include "store/record_reader.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {
// The schema number written at the head of the roots record and checked when it is read.
constexpr int kRootsSchema = 1;
}  // namespace

// A null root is allowed: it is stored with no persist step and no reference note. A duplicate
// name returns false with roots_ and dirty_ unchanged, although CheckCanBecomePersistent has
// already run.
bool PSpaceRoots::AddRoot(PSpace* ps, const char* name, ptr<IPersistable> p) {
  const bool transient = p && norv::GetOid(p).IsNull();
  // Refused before the entry exists: a root of another PSpace's object would be stored without
  // an OID and hold the name for good.
  if (transient) ps->CheckCanBecomePersistent(p);
  auto [it, inserted] = roots_.try_emplace(xstring(name));
  if (!inserted) return false;
  it->second.Set2(p);
  if (transient) {
    try {
      ps->MakeObjectPersist(p, true);
    } catch (...) {
      // Erasing through the iterator is valid here because nothing else has touched roots_ since
      // try_emplace.
      roots_.erase(it);  // something it reaches was refused: no root
      throw;
    }
  } else if (p) {
    ps->GetDQ().NoteReference(norv::GetOid(p));  // referenced from elsewhere already
  }
  dirty_ = true;
  return true;
}

// An absent name gives null rather than an exception.
ptr<IPersistable> PSpaceRoots::GetRoot(const char* name) {
  auto it = roots_.find(name);
  if (it == roots_.end()) return nullptr;
  return it->second.qiGet(IPersistable::Reflected()).As<IPersistable>();
}

bool PSpaceRoots::RemoveRoot(const char* name) {
  auto it = roots_.find(name);
  if (it == roots_.end()) return false;
  it->second.qiGet(IPersistable::Reflected());
  roots_.erase(it);
  dirty_ = true;
  return true;
}

// Clearing an empty set leaves dirty_ alone, so it triggers no write.
void PSpaceRoots::Clear() {
  if (roots_.empty()) return;
  roots_.clear();
  dirty_ = true;
}

// A missing roots record is reported as a dangling OID.
void PSpaceRoots::ReadFromLss(ILogStructuredStore* lss) {
  if (!store_detail::ReadRecord(*lss, oid_, "PSpace roots",
                                [this](InputArchive& ar) { Deserialise(ar); })) {
    throw DerefDanglingOidException(oid_);
  }
}

void PSpaceRoots::WriteToLssIfDirty(ILssTransaction& txn) {
  if (!dirty_) return;
  AutoCloser<ICloseableOutputStream> stream(txn.WriteSerialElement(oid_.AsSeid()));
  {
    Archive ar(stream.get());
    Serialise(ar);
    // dirty_ is cleared only after Serialise returns, so a throwing Serialise leaves the roots to
    // be written again.
    dirty_ = false;
  }
  stream.Release()->Close();
}

void PSpaceRoots::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kRootsSchema);
  // The count is written as a 32-bit value, ahead of the entries in name order.
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(roots_.size()));
  for (const auto& [name, ref] : roots_) {
    SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(name.size()));
    ar.WriteBytes(name.data(), name.size());
    ref.Serialise(ar);
  }
  SerialiseOid(ar, deletionQueueOid_);
}

// Entries are added to roots_ as it stands. An existing or repeated name keeps its first
// reference, and dirty_ is not changed.
void PSpaceRoots::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kRootsSchema, schema);
  const std::uint32_t n = store_detail::ReadEntryCount(ar);
  for (std::uint32_t i = 0; i < n; ++i) {
    xstring name(store_detail::ReadEntryCount(ar), '\0');
    ar.ReadBytes(name.data(), name.size());
    pref<IPersistable> ref;
    ref.Deserialise(ar);
    roots_.try_emplace(std::move(name), ref);
  }
  // The deletion queue OID follows the last entry, matching the order Serialise writes.
  DeserialiseOid(ar, deletionQueueOid_);
}

// Each root's reference receives the visitor in name order. Null references are passed on as well.
void PSpaceRoots::VisitObjects(IObjectVisitor& visitor) const {
  for (const auto& [name, ref] : roots_) ref.VisitObjects(visitor);
}

}  // namespace norv
