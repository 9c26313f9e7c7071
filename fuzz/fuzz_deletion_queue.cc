// The deletion-queue record of a PSpace, read as a PSpace open reads it. Past its schema number,
// an accepted record is the exact stored form of the two queues and the sharing it yields (a
// record of schema 1 or older yields an untracked queue, stored as two more bytes: 0, 0).

#include <cstdint>
#include <cstring>
#include <string>

#include "deletion/deletion_queue.h"
#include "fuzz_check.h"
#include "fuzz_store.h"
#include "memory_lss.h"

using namespace norv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryLss* lss = new MemoryLss();
  constexpr OID kQueueOid{9, 3};
  lss->Put(kQueueOid.AsSeid(), std::string(reinterpret_cast<const char*>(data), size));
  // Reading and writing the record use none of the owner; a queue needs one all the same.
  PSpace& ps = fuzz::FuzzStore::Get().pspace();
  DeletionQueue queue(false, DeletionQueueOwner{&ps, ps.GetRot(), ps.GetHost(), {}, {}});
  try {
    queue.ReadFromLss(lss, kQueueOid);
  } catch (const IException&) {
    return 0;
  }
  NORV_FUZZ_CHECK(!queue.IsDirty() && !queue.HaveRequests());
  NORV_FUZZ_CHECK(static_cast<std::size_t>(queue.GetSubTreesToDelete().size() +
                                           queue.GetObjectsToDelete().size()) <= size);
  NORV_FUZZ_CHECK(queue.HaveObjectsToDelete() ==
                  (!queue.GetSubTreesToDelete().empty() || !queue.GetObjectsToDelete().empty()));
  const std::string written = fuzz::Encode([&](Archive& ar) { queue.Serialise(ar); });
  InputArchive stored(data, size);
  const std::uint32_t schema = stored.ReadVarUint32();
  std::string body(reinterpret_cast<const char*>(stored.Position()), stored.Remaining());
  if (schema < 2) {
    NORV_FUZZ_CHECK(!queue.IsTracking());
    body.append(2, '\0');
  }
  NORV_FUZZ_CHECK(written.size() > body.size() &&
                  std::memcmp(written.data() + written.size() - body.size(), body.data(),
                              body.size()) == 0);
  return 0;
}
