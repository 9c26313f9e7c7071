/*
 * Keeps a two-way map between OidHighs and OID-space GUIDs, guarded by one mutex and stored as a
 * persistent object. Every change first checks that the calling thread holds the space lock of the
 * PSpace the map lies in, then marks the map dirty so the writer stores it; each newly added
 * OidHigh is also appended to a delta that SwapOutOidHighsDelta hands out. Serialise and
 * Deserialise keep a fixed layout of 20 bytes per entry after the schema number and the count.
 */
#include "zoPersistStore/identity/oid_space_map.h"

#include "identity/oid_serialisation.h"
#include "lock_ranks.h"
#include "store/pspace_host.h"
#include "writer/object_flags.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/damaged_record_exception.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

OidSpaceMap::OidSpaceMap() : mutex_(lock_ranks::kOidSpaceMap) {}

void OidSpaceMap::Add(OidHigh h, const Guid& g) {
  if (g.IsNull()) throw NorvSystemException("OidSpaceMap: the null GUID names no OID space");
  // Checked before the mutex is taken; the check only looks at the space lock and never waits for
  // it.
  RequireChangeable();
  MutexLock lock(mutex_);
  AddLocked(h, g);
}

PSpace* OidSpaceMap::RequireChangeable() const {
  PSpace* ps = GetAssociatedPSpace(AsIObject());
  // A map in no PSpace may always change; one in a PSpace only while this thread holds that
  // PSpace's space lock.
  if (ps == nullptr || IsLockedByThisThread(ps->GetCSpace())) return ps;
  throw NorvSystemException(xstring("OidSpaceMap: the map lies in PSpace \"") + ps->GetName() +
                            "\"; it changes only under that PSpace's space lock");
}

void OidSpaceMap::SwapOutOidHighsDelta(xvector<std::uint32_t>& out) {
  MutexLock lock(mutex_);
  // Swapping hands out the delta and leaves the caller's previous vector in its place, so the
  // caller passes an empty one to restart the delta.
  delta_.swap(out);
}

void OidSpaceMap::AddLocked(OidHigh h, const Guid& g) {
  // emplace keeps an existing entry, so adding a known OidHigh or GUID never overwrites its
  // mapping, but the delta and the dirty mark still record the call.
  guidOfHigh_.emplace(h, g);
  highOfGuid_.emplace(g, h);
  delta_.push_back(h);
  MarkDirty();
}

OidHigh OidSpaceMap::GetOidHigh(const Guid& g) const {
  MutexLock lock(mutex_);
  auto it = highOfGuid_.find(g);
  // 0 means unknown, which is safe because 0 never names an OID space.
  return it == highOfGuid_.end() ? 0 : it->second;
}

bool OidSpaceMap::GetOidSpaceGuid(OidHigh h, Guid& g) const {
  MutexLock lock(mutex_);
  auto it = guidOfHigh_.find(h);
  if (it == guidOfHigh_.end()) return false;
  g = it->second;
  return true;
}

OidHigh OidSpaceMap::GetOrCreateOidHigh(const Guid& g) {
  if (g.IsNull()) throw NorvSystemException("OidSpaceMap: the null GUID names no OID space");
  MutexLock lock(mutex_);
  auto it = highOfGuid_.find(g);
  // A known GUID returns without the space-lock check, so lookups stay possible without the lock.
  if (it != highOfGuid_.end()) return it->second;
  // A map in a PSpace takes the OidHigh from its own store; one in none from the thread's.
  PSpace* home = RequireChangeable();
  ILogStructuredStore* lss = home != nullptr ? home->GetHost().Lss() : GetThreadLss();
  if (lss == nullptr) {
    throw NorvSystemException("OidSpaceMap: a new OID space needs a current PSpace");
  }
  // A new OidHigh is allocated while the mutex is held, so two threads asking for the same new
  // GUID cannot both allocate one.
  const OidHigh h = lss->AllocateSeidHigh();
  AddLocked(h, g);
  return h;
}

void OidSpaceMap::GetOrCreateOidSpaceGuid(OidHigh h, Guid& g) {
  MutexLock lock(mutex_);
  auto it = guidOfHigh_.find(h);
  if (it != guidOfHigh_.end()) {
    g = it->second;
    return;
  }
  RequireChangeable();
  // A fresh GUID is created for an OidHigh the map lacks, so this call only fails when the map may
  // not change.
  g = CreateGuid();
  AddLocked(h, g);
}

void OidSpaceMap::RemoveOidHigh(OidHigh h) {
  MutexLock lock(mutex_);
  auto it = guidOfHigh_.find(h);
  // Removing an unknown OidHigh is a no-op and needs no space lock.
  if (it == guidOfHigh_.end()) return;
  RequireChangeable();
  auto back = highOfGuid_.find(it->second);
  // The reverse entry is erased only when it points back at h, since emplace may have kept another
  // OidHigh for the same GUID.
  if (back != highOfGuid_.end() && back->second == h) highOfGuid_.erase(back);
  guidOfHigh_.erase(it);
  // The delta is left as it is: it lists additions only.
  MarkDirty();
}

std::int64_t OidSpaceMap::size() const {
  MutexLock lock(mutex_);
  return static_cast<std::int64_t>(guidOfHigh_.size());
}

void OidSpaceMap::MarkDirty() {
  // Marking only a clean map avoids repeated dirty-set insertions for every change between writes.
  if (!IsPersistableDirty(AsIPersistable())) MarkPersistentAsDirtyWithoutTrace(AsIPersistable());
}

void OidSpaceMap::Serialise(Archive& ar) const {
  MutexLock lock(mutex_);
  // Schema number 1, then the entry count, then each entry as a fixed 32-bit OidHigh and the 16
  // GUID bytes.
  SerialiseVariableLengthUint(ar, 1);
  SerialiseVariableLengthUint(ar, guidOfHigh_.size());
  for (const auto& [h, g] : guidOfHigh_) {
    ar.Reserve(4);
    ar.WriteFixed32(h);
    ar.Reserve(16);
    ar.WriteBytes(g.bytes, sizeof g.bytes);
  }
}

void OidSpaceMap::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, 1, schema);
  std::uint32_t count = 0;
  DeserialiseVariableLengthUint(ar, count);
  // Each entry takes 20 bytes: a count the record cannot hold is refused before any reading.
  if (count > ar.Remaining() / 20) ar.Require(std::size_t{count} * 20);
  MutexLock lock(mutex_);
  guidOfHigh_.clear();
  highOfGuid_.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const OidHigh h = ar.ReadFixed32();
    Guid g;
    ar.ReadBytes(g.bytes, sizeof g.bytes);
    if (g.IsNull()) {
      // highOfGuid_ is already empty, so clearing this side leaves the whole map empty rather than
      // half-read.
      guidOfHigh_.clear();
      // The object-record reader adds the map's OID, class and record size.
      throw DamagedRecordException("OidSpaceMap: the record maps an OidHigh to the null GUID");
    }
    // A duplicated OidHigh in the record keeps its first GUID.
    guidOfHigh_.emplace(h, g);
  }
  // The reverse side is rebuilt only once every entry has been read and checked.
  for (const auto& [h, g] : guidOfHigh_) highOfGuid_.emplace(g, h);
  // Entries loaded from the record count as stored, not as new additions.
  delta_.clear();
}

void OidSpaceMap::Write(xostream& os) const {
  MutexLock lock(mutex_);
  os << "OidSpaceMap\n";
  // Prints both directions, so a mismatch between the two sides shows in the output.
  Indenter indent(os, 4);
  os << "{";
  const char* separator = "";
  for (const auto& [h, g] : guidOfHigh_) {
    os << separator << "(";
    WriteHex(os, h, 4);
    os << "," << g << ")";
    separator = ",";
  }
  os << "}\n{";
  separator = "";
  for (const auto& [g, h] : highOfGuid_) {
    os << separator << "(" << g << ",";
    WriteHex(os, h, 4);
    os << ")";
    separator = ",";
  }
  os << "}\n";
}

xostream& operator<<(xostream& os, const OidSpaceMap& map) {
  map.Write(os);
  return os;
}

}  // namespace norv
