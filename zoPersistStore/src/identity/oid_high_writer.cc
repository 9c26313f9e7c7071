/*
 * Encodes OID high words for a stream, announcing each non-zero OidHigh once with its GUID from
 * the OidSpaceMap, so that an OidHighReader can rebuild the mapping on the receiving side.
 */
#include "identity/oid_high_writer.h"

#include "identity/oid_serialisation.h"

namespace norv {

void OidHighWriter::SerialiseOidHigh(Archive& ar, OidHigh h) {
  if (h == 0 || announced_.count(h) != 0) {
    SerialiseCompressedOidPart(ar, h);
    return;
  }
  // Inserted before the lookup: an OidHigh whose GUID is missing is still announced only once, and
  // later writes of it are plain.
  announced_.insert(h);
  Guid g;
  if (map_ == nullptr || !map_->GetOidSpaceGuid(h, g)) {
    TracerX trace;
    trace << "OidHighWriter: Oid space map: ";
    if (map_ != nullptr) map_->Write(trace);
    trace << "\nERROR: Cannot find OidHigh = ";
    WriteHex(trace, h, 4);
    trace << "\n";
  }
  ar.WriteByte(0xFF);
  SerialiseCompressedOidPart(ar, h);
  // Reserve makes the 16 raw GUID bytes fit the buffer, as for the compressed parts.
  ar.Reserve(16);
  ar.WriteBytes(g.bytes, sizeof g.bytes);
  ++numSent_;
}

void OidHighWriter::SerialiseOid(Archive& ar, OID oid) {
  SerialiseOidHigh(ar, oid.GetHigh());
  if (oid.GetHigh() != 0) SerialiseCompressedOidPart(ar, oid.GetLow());
}

}  // namespace norv
