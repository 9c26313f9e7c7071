#pragma once
// The one byte encoding of OIDs inside every stored record, and the variable-length integer
// family the records use.
//
// An OID is written as its OidHigh, then (only when that OidHigh is not 0) its OidLow, each
// as a variable-length 32-bit value of 1 to 5 bytes that never begins with 0xFF (the marker
// byte of OID-space records). Two hooks translate high words: the Archive's item serialiser
// (given a pointer to the OidHigh) replaces the writing of every high word, and the calling
// thread's OID-high deserialiser replaces the reading of every high word.
//
// Before each value the writer makes sure 5 bytes of the archive's buffer are free, flushing it
// when more than 4091 bytes are in use. Reading is bounds-checked: a truncated or malformed
// value throws (InputArchiveOverrunException, BadVariableLengthException), never reads on.

#include <cstdint>
#include <type_traits>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// Reads an OidHigh in place of the default decoder (OID-space translation). No virtual
// destructor: the owner deletes it through its own type.
class NORV_API IOidHighDeserialiser {
 public:
  virtual void DeserialiseOidHigh(InputArchive& ar, OidHigh& h) = 0;

 protected:
  ~IOidHighDeserialiser() = default;
};

// The calling thread's current OID-high deserialiser; null on every new thread. Setting does
// not save the previous one: whoever installs one restores the previous one itself.
NORV_API IOidHighDeserialiser* GetThreadOidHighDeserialiser();
NORV_API void SetThreadOidHighDeserialiser(IOidHighDeserialiser* d);

NORV_API void SerialiseCompressedOidPart(Archive& ar, std::uint32_t value);
NORV_API void DeserialiseCompressedOidPart(InputArchive& ar, std::uint32_t& value);
NORV_API void SerialiseOidHigh(Archive& ar, OidHigh h);
NORV_API void DeserialiseOidHigh(InputArchive& ar, OidHigh& h);
// Whether the OidLow follows is decided by the OID's own OidHigh, never by a translated one.
NORV_API void SerialiseOid(Archive& ar, OID oid);
// A high word that reads (after translation) as 0 gives the null OID; nothing more is read.
NORV_API void DeserialiseOid(InputArchive& ar, OID& oid);

inline Archive& operator<<(Archive& ar, const OID& oid) {
  SerialiseOid(ar, oid);
  return ar;
}
inline void Serialise(Archive& ar, const OID& oid) { SerialiseOid(ar, oid); }
inline InputArchive& operator>>(InputArchive& ar, OID& oid) {
  DeserialiseOid(ar, oid);
  return ar;
}
inline void Deserialise(InputArchive& ar, OID& oid) { DeserialiseOid(ar, oid); }

// Variable-length integers: every one carries exactly 32 bits. Writing keeps the low 32 bits of
// the value; reading into a 64-bit integer zero-extends.
template <class T>
void SerialiseVariableLengthUint(Archive& ar, T value) {
  static_assert(std::is_integral_v<T>, "integers only");
  SerialiseCompressedOidPart(ar, static_cast<std::uint32_t>(value));
}
template <class T>
void DeserialiseVariableLengthUint(InputArchive& ar, T& value) {
  static_assert(std::is_integral_v<T> && sizeof(T) >= 4, "32- or 64-bit integers only");
  std::uint32_t v = 0;
  DeserialiseCompressedOidPart(ar, v);
  value = static_cast<T>(v);
}
// The flagged form: a lone 0xFF sets `flag` and is consumed; otherwise one value, flag clear.
NORV_API void DeserialiseVariableLengthUint(InputArchive& ar, unsigned int& value, bool& flag);

// Buffer-level forms: the caller guarantees 5 writable bytes at `p`; the readers trust the
// buffer to hold the whole value.
template <class T>
std::uint8_t* SerialiseVariableLengthInteger(std::uint8_t* p, T value) {
  static_assert(std::is_integral_v<T>, "integers only");
  return SerialiseVariableLengthUint32(p, static_cast<std::uint32_t>(value));
}
NORV_API const std::uint8_t* DeserialiseVariableLengthInteger(const std::uint8_t* p,
                                                              unsigned int& value);
NORV_API const std::uint8_t* DeserialiseVariableLengthInteger(const std::uint8_t* p,
                                                              std::int64_t& value);
NORV_API const std::uint8_t* DeserialiseVariableLengthInteger(const std::uint8_t* p,
                                                              unsigned int& value, bool& flag);

// Marks a value for the variable-length encoding.
template <class T>
struct CompressedInt {
  T value{};
};
template <class T>
CompressedInt<T> AsCompressedInt(T value) {
  return CompressedInt<T>{value};
}
template <class T>
Archive& operator<<(Archive& ar, const CompressedInt<T>& c) {
  SerialiseVariableLengthUint(ar, c.value);
  return ar;
}
template <class T>
void Serialise(Archive& ar, CompressedInt<T> c) {
  SerialiseVariableLengthUint(ar, c.value);
}
inline InputArchive& operator>>(InputArchive& ar, CompressedInt<std::int64_t>& c) {
  DeserialiseVariableLengthUint(ar, c.value);
  return ar;
}
inline void Deserialise(InputArchive& ar, CompressedInt<std::int64_t>& c) {
  DeserialiseVariableLengthUint(ar, c.value);
}

}  // namespace norv
