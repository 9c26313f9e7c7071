/*
 * Decodes OID high words from a stream, telling an OID-space record from a plain value by the
 * flagged variable-length read. A record teaches the conversion map a remote-to-local pair, with
 * the local OidHigh taken from the OidSpaceMap by GUID. Every later plain value is translated
 * through that map, so records must precede their uses in the stream.
 */
#include "identity/oid_high_reader.h"

namespace norv {

void OidHighReader::DeserialiseOidHigh(InputArchive& ar, OidHigh& h) {
  bool flag = false;
  unsigned int value = 0;
  DeserialiseVariableLengthUint(ar, value, flag);
  // Flag clear: one plain remote OidHigh, translated through what earlier records taught.
  if (!flag) {
    if (!conversion_.MapRemoteOidHighToLocalOidHigh(value, h)) {
      throw NorvSystemException("OidHighReader: the stream names an OID space it never announced");
    }
    return;
  }
  // After the consumed 0xFF marker come the remote OidHigh and the 16 GUID bytes, all read before
  // any check, so the stream stays aligned even when the record is refused.
  std::uint32_t remote = 0;
  DeserialiseCompressedOidPart(ar, remote);
  Guid g;
  ar.ReadBytes(g.bytes, sizeof g.bytes);
  // Counted before validation: a refused record still counts as read.
  ++numRead_;
  if (remote == 0 || g.IsNull() || map_ == nullptr) {
    TracerX trace;
    trace << "OidHighReader: *** ERROR : OID space record for remote OidHigh = ";
    WriteHex(trace, remote, 4);
    trace << (remote == 0  ? " is not an OID space\n"
              : g.IsNull() ? " has no GUID\n"
                           : " arrived without a local OID space map\n");
    throw NorvSystemException("OidHighReader: an OID space record names no usable OID space");
  }
  const OidHigh local = map_->GetOrCreateOidHigh(g);
  // A second record for the same remote OidHigh replaces the earlier local value.
  conversion_.Add(remote, local);
  h = local;
}

void OidHighReader::DeserialiseOid(InputArchive& ar, OID& oid) {
  OidHigh h = 0;
  DeserialiseOidHigh(ar, h);
  OidLow l = 0;
  // Decided by the translated high word, so an announced space always yields its OidLow.
  if (h != 0) DeserialiseCompressedOidPart(ar, l);
  oid = OID(l, h);
}

}  // namespace norv
