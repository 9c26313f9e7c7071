#pragma once
// The sending end of a stream that carries OIDs from one store to another.

#include <set>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// Installed as an Archive's item serialiser. The first time it writes a non-zero OidHigh it
// writes an OID-space record instead: the marker byte 0xFF, the OidHigh (compressed part), the
// OID space's GUID (16 bytes); every later time, and for 0, the plain compressed part. It
// remembers what it announced for its whole life, across archives: one writer per stream.
// An OidHigh its map has no GUID for is traced ("OidHighWriter: Oid space map: " ...
// "ERROR: Cannot find OidHigh = " h) and announced with the null GUID, which a reader
// refuses. One thread at a time.
class NORV_API OidHighWriter : public IItemSerialiser {
 public:
  explicit OidHighWriter(OidSpaceMap* map) : map_(map) {}

  void SerialiseItem(Archive& ar, const void* item) override {
    SerialiseOidHigh(ar, *static_cast<const OidHigh*>(item));
  }
  void SerialiseOidHigh(Archive& ar, OidHigh h);
  // The high word as above, then the OidLow when the high word is not 0.
  void SerialiseOid(Archive& ar, OID oid);

  void SetOidSpaceMap(OidSpaceMap* map) { map_ = map; }
  // OID-space records written so far.
  std::int64_t GetNumGuidsSent() const { return numSent_; }

 private:
  OidSpaceMap* map_;
  std::set<OidHigh> announced_;
  std::int64_t numSent_ = 0;
};

}  // namespace norv
