#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include "lock_ranks.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoUtils/mutex.h"

namespace norv {

class PSpace;
class PSpaceHost;

// The PSpace directory of a store: PSpace name -> the PSpace's OID (also the id of its roots
// record). Stored as one record at the fixed id (1, 1):
//
//   schema (varint, 1) | count (varint) | count x (name length (varint), name bytes,
//   OID (compressed)) in name order
//
// Only committed entries are stored: an entry is committed when the writer first writes its
// PSpace, in the same store transaction. A PSpace created but never written is therefore
// absent after a reopen. Entries are never erased while the store is open.
//
// Thread-safety: every operation from any thread; one mutex guards the directory. OpenPSpace
// builds the PSpace outside it (a second open of the name meanwhile is refused).
class NORV_API PSpaceMap {
 public:
  static constexpr Seid kSeid{1, 1};

  explicit PSpaceMap(PSpaceHost& host) : host_(host) {}
  PSpaceMap(const PSpaceMap&) = delete;
  PSpaceMap& operator=(const PSpaceMap&) = delete;

  // The store the directory's PSpaces are built against.
  PSpaceHost& GetHost() const { return host_; }

  // Opens the PSpace `name`, or creates it with a new OID allocated near (oidHigh, 0), as
  // `mode` says: OM_CREATE_NEW refuses an existing name, OM_OPEN_EXISTING and
  // OM_DELETE_EXISTING refuse an absent one (OpenPSpaceException, nothing changed); every other
  // mode opens an existing name and creates an absent one. `cs` null: the PSpace creates its own
  // space. Throws NorvSystemException when the PSpace is open already (a second PSpace over the
  // same objects would give two objects for one OID). The caller then hands the PSpace to the
  // writer (DosWriter::OnOpenPSpace, which queues the deletions its stored queue names).
  PSpace* OpenPSpace(ILogStructuredStore& lss, std::uint32_t oidHigh, const char* name,
                     EOpenMode mode, CSpace* cs);
  // Marks the PSpace's entry committed (and the record dirty when it was not); true when it was
  // not committed before, so that UncommitPSpace undoes only what this call did.
  bool CommitPSpace(PSpace* ps);
  // Clears the entry's PSpace; the entry stays.
  void RemovePSpace(PSpace* ps);
  // Entries, committed or not.
  std::size_t GetNumPSpaces() const;
  // The PSpaces open now.
  xvector<PSpace*> GetOpenPSpaces() const;
  // The names and OIDs of the committed entries, in name order.
  xvector<std::pair<xstring, OID>> GetCommittedEntries() const;

  // Reads the record (the store exists): NorvSystemException when it is missing,
  // DamagedRecordException (a NorvSystemException) when it is damaged.
  void Read(ILogStructuredStore& lss);
  // True when it wrote the record; should `txn` not commit, the caller marks it dirty again.
  bool WriteIfDirty(ILssTransaction& txn);
  void MarkDirty();
  // Undoes CommitPSpace after the transaction that carried it failed.
  void UncommitPSpace(PSpace* ps);
  bool IsDirty() const;
  void Serialise(Archive& ar);
  void Deserialise(InputArchive& ar);

 private:
  struct Entry {
    OID oid;
    bool committed = false;
    PSpace* pspace = nullptr;
    bool opening = false;  // its PSpace is being built by OpenPSpace
  };

  PSpaceHost& host_;  // handed to every PSpace created here
  mutable Mutex mutex_{lock_ranks::kDirectory};
  bool dirty_ NORV_GUARDED_BY(mutex_) = true;
  std::map<xstring, Entry> map_ NORV_GUARDED_BY(mutex_);
};

}  // namespace norv
