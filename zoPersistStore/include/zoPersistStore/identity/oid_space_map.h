#pragma once
// Which OidHigh of this store stands for which OID space (GUID).

#include <map>
#include <mutex>

#include "zoPersistStore/identity/goid.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoUtils/mutex.h"

namespace norv {

class OidHighWriter;
class PSpace;

// A persistable object holding the two directions of the mapping. The application creates it
// and makes it persistent (a named root, say); the library never creates one itself.
//
// Stored record: schema (compressed integer, 1) | count (compressed integer) | count x
// (OidHigh as 4 bytes little-endian, GUID as its 16 bytes), in ascending OidHigh.
//
// Thread-safety: every operation under the map's mutex. Reading (GetOidHigh, GetOidSpaceGuid,
// size, Write) is open to any thread. A change (Add, and a get-or-create that adds) of a map
// that lies in a PSpace's space (made with that PSpace current, or persistent) requires the
// calling thread to hold that PSpace's space lock, like every change of a persistent object:
// the change queues the map in the PSpace's dirty set, and the writer stores it and clears its
// dirty flag under the same lock, so a change beside a write would be lost. Without the lock
// the change throws NorvSystemException before the map changes. A map in no PSpace's space (on
// the stack, say) changes from any thread. Under the mutex the map calls the store file (a new
// OidHigh) and marks itself dirty (the lock ranks are in the library's README, "Locks").
class NORV_API OidSpaceMap : public PersistableObject<OidSpaceMap> {
  NORV_REFLECTED_CLASS(OidSpaceMap, "norv::OidSpaceMap")

 public:
  OidSpaceMap();

  // Adds h->g and g->h where each key is new (an existing entry is never replaced), appends h
  // to the delta, and marks the map dirty. Throws NorvSystemException for the null GUID, and
  // for a map in a PSpace's space whose lock the thread does not hold (see above).
  void Add(OidHigh h, const Guid& g);
  // 0 when g is unknown.
  OidHigh GetOidHigh(const Guid& g) const;
  // False (and g unchanged) when h is unknown.
  bool GetOidSpaceGuid(OidHigh h, Guid& g) const;
  // The OidHigh of g; when g is new, a new one of the map's store (of the thread's store for a
  // map in no PSpace's space). Throws
  // NorvSystemException for the null GUID (it names no OID space), when the thread has no
  // current PSpace to draw a new OidHigh from, and when g is new and the map lies in a PSpace's
  // space whose lock the thread does not hold.
  OidHigh GetOrCreateOidHigh(const Guid& g);
  std::int64_t size() const;
  // Exchanges the OidHighs added since the last swap with `out`.
  void SwapOutOidHighsDelta(xvector<std::uint32_t>& out);

  void Serialise(Archive& ar) const;
  // Reads a record into this new map (the first of repeated keys wins); does not mark dirty.
  // Throws DamagedRecordException, leaving the map empty, for an entry with the null GUID, and
  // what the archive throws for a short record.
  void Deserialise(InputArchive& ar);
  void Write(xostream& os) const;

  bool RepresentsSubTree() const { return true; }
  void VisitPrefs(IPrefVisitor&) const {}
  void VisitObjects(IObjectVisitor&) const {}

 private:
  friend class OidHighWriter;
  // The GUID of h, a new random one (added) when h is unknown.
  void GetOrCreateOidSpaceGuid(OidHigh h, Guid& g) NORV_EXCLUDES(mutex_);
  // Removes h (and its GUID) when present; nothing otherwise.
  void RemoveOidHigh(OidHigh h) NORV_EXCLUDES(mutex_);
  void MarkDirty();
  // The PSpace in whose space the map lies (null: none). Throws NorvSystemException when the
  // calling thread does not hold that PSpace's space lock.
  PSpace* RequireChangeable() const;
  void AddLocked(OidHigh h, const Guid& g) NORV_REQUIRES(mutex_);

  mutable Mutex mutex_;  // rank lock_ranks::kOidSpaceMap
  std::map<OidHigh, OidSpaceGuid> guidOfHigh_ NORV_GUARDED_BY(mutex_);
  std::map<OidSpaceGuid, OidHigh> highOfGuid_ NORV_GUARDED_BY(mutex_);
  xvector<std::uint32_t> delta_ NORV_GUARDED_BY(mutex_);
};

NORV_API xostream& operator<<(xostream& os, const OidSpaceMap& map);

}  // namespace norv
