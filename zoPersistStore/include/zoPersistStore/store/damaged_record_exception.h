#pragma once
// The common base of every exception that reports a damaged stored record.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// Where a damaged record lies and what it was read as. A field that the thrower did not know is
// left at its default: null OID, empty strings, size -1.
struct DamagedRecordDetails {
  OID oid;              // the record's OID, which is also its element id (Seid)
  xstring record;       // what the record was read as: "root store record", "PSpace directory",
                        // "PSpace roots", "Deletion queue", "object"
  xstring className;    // the stored class, for object records whose class id resolved
  std::int64_t cid = 0;  // the stored class id of an object record (0: none or not read)
  std::int64_t size = -1;  // the record's length in bytes
};

// A stored record that does not decode: cut short, bytes left over, a value out of range, a
// structure that contradicts itself. Every damaged-record exception of the library derives from
// it (DeserialisePersistentObjectException, BTreeCorruptException, CorruptOidDequeException),
// and the library's own records (root store record, PSpace directory, roots, deletion queue)
// throw it directly. It is a NorvSystemException, as those reports were before it existed, so
// handlers written for them still catch it. The message text is fixed when it is thrown; the
// details are extra, for programs and tools, and never change the text.
class NORV_API DamagedRecordException : public NorvSystemException {
 public:
  explicit DamagedRecordException(xstring text) : NorvSystemException(std::move(text)) {}
  DamagedRecordException(xstring text, DamagedRecordDetails details)
      : NorvSystemException(std::move(text)), details_(std::move(details)) {}
  ~DamagedRecordException() override;

  const DamagedRecordDetails& GetDetails() const { return details_; }
  OID GetRecordOid() const { return details_.oid; }
  Seid GetRecordSeid() const { return details_.oid.AsSeid(); }

  // Replaces the details.
  void SetDetails(DamagedRecordDetails details) { details_ = std::move(details); }
  // Fills the fields still unknown from `outer`, the record being read when the damage was
  // found deeper down (a node's entries, a deque inside an object).
  void AddMissingDetails(const DamagedRecordDetails& outer);

 private:
  DamagedRecordDetails details_;
};

// Attaches `details` to `e` and throws it: the one way the library reports a damaged record.
template <class E>
[[noreturn]] void ThrowDamagedRecord(E e, DamagedRecordDetails details) {
  static_assert(std::is_base_of_v<DamagedRecordException, E>, "a damaged-record exception");
  e.SetDetails(std::move(details));
  throw e;
}

}  // namespace norv
