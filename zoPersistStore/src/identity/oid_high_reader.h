#pragma once
// The receiving end of a stream written through an OidHighWriter.

#include "identity/oid_high_conversion_map.h"
#include "identity/oid_serialisation.h"
#include "zoPersistStore/identity/oid_space_map.h"

namespace norv {

// Installed as the reading thread's OID-high deserialiser (SetThreadOidHighDeserialiser). An
// OID-space record maps its remote OidHigh to the local OidHigh of the same GUID, drawing a new
// one from the thread's store (which marks the local map dirty) when the space is new here. A
// plain OidHigh is translated through what the records taught.
//
// A remote OidHigh the stream never announced, and a record with the null GUID, cannot name
// any local object: after its trace line the reader throws NorvSystemException, so that no
// OID is delivered with a wrong or absent high word (which would also leave the OidLow that
// follows unread). One thread at a time.
class NORV_API OidHighReader : public IOidHighDeserialiser {
 public:
  explicit OidHighReader(OidSpaceMap* map) : map_(map) {}

  void DeserialiseOidHigh(InputArchive& ar, OidHigh& h) override;
  // The high word through this reader, then the OidLow when the high word is not 0.
  void DeserialiseOid(InputArchive& ar, OID& oid);

  void SetOidSpaceMap(OidSpaceMap* map) { map_ = map; }
  const OidHighConversionMap& GetConversionMap() const { return conversion_; }
  // OID-space records read so far.
  std::int64_t GetNumGuidsSent() const { return numRead_; }

 private:
  OidSpaceMap* map_;
  OidHighConversionMap conversion_;
  std::int64_t numRead_ = 0;
};

}  // namespace norv
