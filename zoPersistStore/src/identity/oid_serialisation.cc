/*
 * Holds the per-thread OID-high decoding hook and the default OID and variable-length codecs.
 * Writing an OID goes through the archive's item serialiser when one is set, reading through the
 * thread's deserialiser when one is installed, and each falls back to the plain compressed part.
 * The hook is thread_local, so a deserialiser installed on one thread never affects another
 * thread's reads.
 */
#include "identity/oid_serialisation.h"

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

namespace {
NORV_HOT_TLS thread_local IOidHighDeserialiser* tlsOidHighDeserialiser = nullptr;
}  // namespace

IOidHighDeserialiser* GetThreadOidHighDeserialiser() { return tlsOidHighDeserialiser; }

void SetThreadOidHighDeserialiser(IOidHighDeserialiser* d) { tlsOidHighDeserialiser = d; }

void SerialiseCompressedOidPart(Archive& ar, std::uint32_t value) {
  // Reserves the largest encoding, writes into the buffer, then advances only by the bytes
  // actually used.
  std::uint8_t* p = ar.Reserve(kMaxVariableLengthUint32Bytes);
  ar.Advance(static_cast<std::size_t>(SerialiseVariableLengthUint32(p, value) - p));
}

void DeserialiseCompressedOidPart(InputArchive& ar, std::uint32_t& value) {
  value = ar.ReadVarUint32();
}

void SerialiseOidHigh(Archive& ar, OidHigh h) {
  // An installed item serialiser, such as an OidHighWriter, takes over writing the high word.
  if (IItemSerialiser* s = ar.GetItemSerialiser()) {
    s->SerialiseItem(ar, &h);
  } else {
    SerialiseCompressedOidPart(ar, h);
  }
}

void DeserialiseOidHigh(InputArchive& ar, OidHigh& h) {
  // The reader's hook is per thread, not per archive, unlike the writer's.
  if (IOidHighDeserialiser* d = tlsOidHighDeserialiser) {
    d->DeserialiseOidHigh(ar, h);
  } else {
    DeserialiseCompressedOidPart(ar, h);
  }
}

void SerialiseOid(Archive& ar, OID oid) {
  SerialiseOidHigh(ar, oid.GetHigh());
  // The OID's own high word decides whether the low part follows, matching the reader's check of
  // the decoded high.
  if (oid.GetHigh() != 0) SerialiseCompressedOidPart(ar, oid.GetLow());
}

void DeserialiseOid(InputArchive& ar, OID& oid) {
  OidHigh h = 0;
  DeserialiseOidHigh(ar, h);
  OidLow l = 0;
  // A 0 high word ends the OID: the low part is never written for it, so nothing more is read.
  if (h != 0) DeserialiseCompressedOidPart(ar, l);
  oid = OID(l, h);
}

void DeserialiseVariableLengthUint(InputArchive& ar, unsigned int& value, bool& flag) {
  value = ar.ReadVarUint32(flag);
}

const std::uint8_t* DeserialiseVariableLengthInteger(const std::uint8_t* p, unsigned int& value) {
  std::uint32_t v = 0;
  p = DeserialiseVariableLengthUint32(p, v);
  value = v;
  return p;
}

const std::uint8_t* DeserialiseVariableLengthInteger(const std::uint8_t* p, std::int64_t& value) {
  std::uint32_t v = 0;
  p = DeserialiseVariableLengthUint32(p, v);
  // The 32-bit value is zero-extended, so no stored value reads back as negative.
  value = static_cast<std::int64_t>(v);
  return p;
}

const std::uint8_t* DeserialiseVariableLengthInteger(const std::uint8_t* p, unsigned int& value,
                                                     bool& flag) {
  std::uint32_t v = 0;
  p = DeserialiseVariableLengthUint32(p, v, flag);
  value = v;
  return p;
}

}  // namespace norv
