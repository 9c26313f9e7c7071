#pragma once
// Printing of deques, their hand-over to an object visitor, and the stored form of a deque of
// OIDs.
//
// Stored form of xdeque<OID,512> (on disk: never change):
//   element count   variable-length 32-bit value (the low 32 bits of the count)
//   elements        each OID front to back in the compressed OID encoding
//
// Reading is bounds-safe and all-or-nothing: a truncated or malformed deque throws
// (CorruptOidDequeException, InputArchiveOverrunException or BadVariableLengthException) and
// leaves the target deque unchanged. The form carries no checksum or length, so a damaged byte
// that still decodes as valid OIDs cannot be detected here; what is detected is a count larger
// than the remaining bytes could hold (every OID takes at least one byte) and every truncation
// or malformed value.

#include <cstdint>

#include "identity/oid_serialisation.h"
#include "containers/xdeque.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/damaged_record_exception.h"

namespace norv {

using OidDeque = xdeque<OID, 512>;

// A stored deque of OIDs whose count cannot be right for the bytes that remain.
class NORV_API CorruptOidDequeException : public DamagedRecordException {
 public:
  using DamagedRecordException::DamagedRecordException;
  ~CorruptOidDequeException() override;
};

namespace detail {
// The count as stored: the form holds 32 bits, so a larger deque cannot be written without
// losing elements. Throws NorvSystemException for a count above 2^32 - 1.
NORV_API std::uint32_t StoredOidDequeCount(std::int64_t count);
}  // namespace detail

// Writes the stored form (flushing the buffer first when fewer than 5 bytes are free). Throws
// NorvSystemException, before writing anything, for a deque of more than 2^32 - 1 elements.
NORV_API Archive& operator<<(Archive& ar, const OidDeque& d);
// Reads the stored form into d, replacing its contents; d keeps its spare page. On a throw d is
// unchanged.
NORV_API InputArchive& operator>>(InputArchive& ar, OidDeque& d);

inline void Serialise(Archive& ar, const OidDeque& d) { ar << d; }
inline void SerialiseCollection(Archive& ar, const OidDeque& d) { ar << d; }
inline void Deserialise(InputArchive& ar, OidDeque& d) { ar >> d; }
inline void DeserialiseCollectionWithResize(InputArchive& ar, OidDeque& d) { ar >> d; }

class PSpace;

// Prints "[" then the pointers separated by "," then "]". Covers xdeque<PSpace*,512>, the
// writer's snapshot of dirty PSpaces, with PSpace incomplete.
template <class P, std::int64_t N>
xostream& operator<<(xostream& os, const xdeque<P*, N>& d) {
  os << "[";
  bool first = true;
  for (const P* p : d) {
    if (!first) os << ",";
    os << static_cast<const void*>(p);
    first = false;
  }
  return os << "]";
}

// Hands every element, front to back, to the visitor as an ordinary reference.
template <std::int64_t N>
IObjectVisitor& operator<<(IObjectVisitor& v, const xdeque<ptr<const IPersistable>, N>& d) {
  for (const ptr<const IPersistable>& p : d) v.VisitObject(p);
  return v;
}

}  // namespace norv
