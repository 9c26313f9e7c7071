#pragma once
// The named roots of a PSpace (PSpaceRoots) and their stored record. An application reaches
// them through PSpace::AddRoot / GetRoot / RemoveRoot or the free functions of pspace.h.
// Thread-safety: under the PSpace's space lock.

#include <map>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/residency/pref.h"

namespace norv {

class PSpace;

// The named roots of one PSpace: how an application finds its top-level objects after a
// reopen. Stored as one record at the PSpace's OID, which also holds the OID of the PSpace's
// deletion-queue record:
//
//   schema (varint, 1) | count (varint) | count x (name length (varint), name bytes,
//   reference (compressed OID)) in name order | deletion-queue OID (compressed OID)
//
// Thread-safety: under the PSpace's space lock (the writer holds it while it writes).
class NORV_API PSpaceRoots {
 public:
  // Empty; `dirty` is true for a new PSpace (its first write stores the empty record).
  PSpaceRoots(OID oid, bool dirty) : oid_(oid), dirty_(dirty) {}

  // Inserts `name` -> `p` and makes `p` and the transient objects it reaches persistent in
  // `ps`. False (and nothing changed) when the name exists.
  bool AddRoot(PSpace* ps, const char* name, ptr<IPersistable> p);
  // The root's object, bound (and loaded if needed) in the thread's current PSpace; null for an
  // absent name. Throws DerefDanglingOidException when the object is missing.
  ptr<IPersistable> GetRoot(const char* name);
  // Binds the root as GetRoot does (a missing object throws and keeps the entry), then erases
  // it. False (and not dirty) for an absent name.
  bool RemoveRoot(const char* name);
  // Empties a non-empty map and marks the record dirty.
  void Clear();

  // Reads the record at the PSpace's OID; throws DerefDanglingOidException(oid) when it is
  // absent, DamagedRecordException (a NorvSystemException) naming the OID when it is damaged.
  void ReadFromLss(ILogStructuredStore* lss);
  void WriteToLssIfDirty(ILssTransaction& txn);
  void Serialise(Archive& ar) const;
  // Appends the stored pairs (the first of a repeated name wins), then reads the
  // deletion-queue OID.
  void Deserialise(InputArchive& ar);

  // Hands every root reference to the visitor (keeps resident roots alive).
  void VisitObjects(IObjectVisitor& visitor) const;

  OID GetOid() const { return oid_; }
  OID GetDeletionQueueOid() const { return deletionQueueOid_; }
  void SetDeletionQueueOid(OID oid) { deletionQueueOid_ = oid; }
  bool IsDirty() const { return dirty_; }
  void MarkDirty() { dirty_ = true; }
  std::size_t GetNumRoots() const { return roots_.size(); }
  // The names in order, for listing tools.
  template <class F>
  void ForEachRoot(F&& f) const {
    for (const auto& [name, ref] : roots_) f(name, ref);
  }

 private:
  OID deletionQueueOid_;
  OID oid_;
  bool dirty_;
  std::map<xstring, pref<IPersistable>> roots_;
};

}  // namespace norv
