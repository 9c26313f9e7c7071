// Opening a store file image: file header, superblock slots, checkpoint blob and the replay of
// the log after it. The first input byte holds the options, the rest is the file image:
//   bit 0  recompute the image's checksums first (RepairLssImage), so mutations get past them
//   bit 1  open writable, commit a transaction, close, and reopen
// Every element the image names is read back. A damaged image must be refused with
// CorruptLSSException; an accepted one must keep reading the same after a writable session, and
// must keep what that session committed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fault_file.h"
#include "fuzz_check.h"
#include "log_store.h"
#include "lss_image_repair.h"
#include "zoUtils/norv_system_exception.h"

using namespace norv;

namespace {

constexpr std::size_t kMaxSeids = 64;
constexpr Seid kProbe{7, 12345};

LssSettings FuzzSettings() {
  LssSettings s;
  s.flushTimeMilliSec = 0;  // every commit synced, no flusher thread
  s.cleanerUtilisationPercent = 0;
  s.segmentSize = 4096;
  s.numSegmentsPerCheckPoint = 2;
  s.validateSUTDuringCheckPoint = true;
  s.maxNumSegmentsInCache = 2;
  return s;
}

struct Closer {
  void operator()(ILogStructuredStore* lss) const { lss->Close(); }
};
using Store = std::unique_ptr<ILogStructuredStore, Closer>;

Store Open(const std::shared_ptr<FaultDisk>& disk, bool readOnly) {
  bool created = false;
  return Store(
      OpenLssOnFile(std::make_unique<FaultFile>(disk), readOnly, false, FuzzSettings(), created));
}

// The readable elements among `seids`; elements whose bytes fail their checksum are left out.
std::map<std::uint64_t, std::string> ReadAll(ILogStructuredStore& lss,
                                             const std::vector<std::uint64_t>& seids) {
  std::map<std::uint64_t, std::string> out;
  for (std::uint64_t v : seids) {
    if (v == 0) continue;
    IContiguousSerialElement* e = nullptr;
    try {
      e = lss.OpenSerialElement(Seid::FromValue(v));
    } catch (const CorruptLSSException&) {
      continue;
    }
    if (e == nullptr) continue;
    auto [p, n] = e->GetBuffer();
    NORV_FUZZ_CHECK(n >= 0);
    out[v].assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
    e->Close();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::uint64_t> seids;
  if (options & 1) {
    seids = fuzz::RepairLssImage(image, kMaxSeids);
  } else {
    std::string copy = image;
    seids = fuzz::RepairLssImage(copy, kMaxSeids);
  }
  seids.push_back(kProbe.GetValue());
  auto disk = std::make_shared<FaultDisk>();
  disk->current = image;
  disk->durable = image;

  const bool writable = (options & 2) != 0;
  std::map<std::uint64_t, std::string> before;
  try {
    Store lss = Open(disk, !writable);
    before = ReadAll(*lss, seids);
    lss->GetStats();
    if (!writable) return 0;
    ILssTransaction* txn = lss->OpenTransaction();
    ICloseableOutputStream* s = txn->WriteSerialElement(kProbe);
    s->WriteStream("probe", 5);
    s->Close();
    txn->Close();
    try {
      lss->AllocateSeidHigh();
    } catch (const NorvSystemException& e) {
      // A file may record that every high part is taken; refusing one more is the sound answer.
      NORV_FUZZ_CHECK(std::string(e.what()).find("all Seid high parts are used") !=
                      std::string::npos);
    }
    lss->FlushToDisk();
  } catch (const CorruptLSSException&) {
    return 0;
  }
  before[kProbe.GetValue()] = "probe";
  // What the writable session left must open, and read as it did plus the probe.
  Store again = Open(disk, true);
  const std::map<std::uint64_t, std::string> after = ReadAll(*again, seids);
  NORV_FUZZ_CHECK(after == before);
  return 0;
}
