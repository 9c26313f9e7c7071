#pragma once
// Reading one stored record of the library from its element, with damage reported by OID.

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/damaged_record_exception.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv::store_detail {

// Opens the element `oid` and runs `read(InputArchive&)` over its bytes, which must consume
// them exactly. False when there is no such element. A damaged record (a read past its end, a
// bad value, a newer schema, bytes left over) throws DamagedRecordException "<what> record
// (h,l) is corrupt: ..." with the OID, `what` and the size in its details.
template <class Read>
bool ReadRecord(ILogStructuredStore& lss, OID oid, const char* what, Read&& read) {
  AutoCloser<IContiguousSerialElement> element(lss.OpenSerialElement(oid.AsSeid()));
  if (!element) return false;
  const auto buffer = element->GetBuffer();
  const auto size = static_cast<std::int64_t>(buffer.second);  // not a binding: lambdas use it
  InputArchive ar(buffer.first, static_cast<std::size_t>(size));
  auto corrupt = [&](const char* why) {
    StringStream os;
    os << what << " record " << oid << " is corrupt: " << why;
    ThrowDamagedRecord(DamagedRecordException(os.str()),
                       {oid, what, {}, 0, size});
  };
  try {
    read(ar);
  } catch (const NorvSystemException& e) {
    corrupt(e.what());
  }
  if (!ar.AtEnd()) corrupt("bytes after its end");
  return true;
}

}  // namespace norv::store_detail
