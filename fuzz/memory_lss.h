#pragma once
// An ILogStructuredStore held in memory, for handing stored bytes to the library's record
// readers through the store interface they read from.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zoLss/lss.h"

namespace norv {

// Elements live in a map; nothing reaches a file and no thread is started. Allocation hands
// out high parts from 1 on and, per high part, low parts from 0 on, as a new store file does.
// Close deletes the object,
// so it must come from new. Thread-safety: any thread; one mutex guards the elements.
class MemoryLss final : public ILogStructuredStore {
 public:
  MemoryLss() = default;
  MemoryLss(const MemoryLss&) = delete;
  MemoryLss& operator=(const MemoryLss&) = delete;

  // Replaces (or creates) the element `seid` outside any transaction.
  void Put(Seid seid, std::string bytes);
  void Erase(Seid seid);
  // The element's bytes, or false when absent.
  bool Get(Seid seid, std::string& out) const;
  // Every element's bytes, in Seid order.
  std::vector<std::string> Elements() const;

  void Close() override { delete this; }
  SeidHigh AllocateSeidHigh() override;
  Seid AllocateSeid(SeidHigh high) override;
  void AllocateAffiliateSeid(Seid& seid) override { seid = AllocateSeid(seid.GetHigh()); }
  IContiguousSerialElement* OpenSerialElement(Seid seid) override;
  ILssTransaction* OpenTransaction() override;
  LssStats GetStats() override;
  std::vector<Seid> ListSerialElements() override;
  void FlushToDisk() override {}
  bool IsReadOnly() const override { return false; }

 private:
  ~MemoryLss() override = default;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> elements_;  // guarded by mutex_
  SeidHigh nextHigh_ = 1;                          // guarded by mutex_
  std::map<SeidHigh, SeidLow> nextLow_;            // guarded by mutex_
};

}  // namespace norv
