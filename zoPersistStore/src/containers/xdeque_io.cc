/*
 * Writes and reads the stored form of an OID deque: a variable-length 32-bit count and then each
 * OID. Writing rejects counts beyond 32 bits before emitting anything. Reading checks the count
 * against the remaining bytes, fills a temporary deque and swaps it in only after every OID
 * decodes.
 */
#include "containers/xdeque_io.h"

namespace norv {

CorruptOidDequeException::~CorruptOidDequeException() = default;

namespace detail {

std::uint32_t StoredOidDequeCount(std::int64_t count) {
  if (count < 0 || count > static_cast<std::int64_t>(UINT32_MAX)) {
    StringStream msg;
    msg << "an OID deque of " << static_cast<long long>(count)
        << " elements does not fit the 32-bit stored count";
    throw NorvSystemException(msg.str());
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace detail

Archive& operator<<(Archive& ar, const OidDeque& d) {
  SerialiseVariableLengthUint(ar, detail::StoredOidDequeCount(d.size()));
  for (const OID& oid : d) SerialiseOid(ar, oid);
  return ar;
}

InputArchive& operator>>(InputArchive& ar, OidDeque& d) {
  // Offset of the deque's start, kept only for the error message.
  const std::size_t at = static_cast<std::size_t>(ar.Position() - ar.Begin());
  std::uint32_t count = 0;
  DeserialiseCompressedOidPart(ar, count);
  // Every OID takes at least one byte; a count beyond that is damage, and reading on would
  // first allocate pages for it.
  if (count > ar.Remaining()) {
    StringStream msg;
    msg << "stored OID deque at offset " << static_cast<unsigned long long>(at) << " claims "
        << count << " elements but only " << static_cast<unsigned long long>(ar.Remaining())
        << " bytes remain";
    throw CorruptOidDequeException(msg.str());
  }
  OidDeque read;
  // Sizing first lets the loop decode straight into the slots; the OID() fill is overwritten.
  read.resize(count, OID());
  for (OID& oid : read) DeserialiseOid(ar, oid);
  // The old contents move into read and are freed when it goes out of scope.
  d.swap(read);
  return ar;
}

}  // namespace norv
