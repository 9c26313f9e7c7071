// The registry of space indexes: what each registered object holds instead of its space's
// address.
#include <atomic>
#include <cstdint>
#include <string>

#include "cspace_internal.h"
#include "zoUtils/mutex.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {

struct FreeIndexes {
  Mutex mu;  // a leaf: held only inside the registry's functions
  // Indexes given back, taken again last in first out; then those never given, from `next`.
  xvector<uint32_t> given NORV_GUARDED_BY(mu);
  uint32_t next NORV_GUARDED_BY(mu) = 1;
};

FreeIndexes& TheFreeIndexes() {
  // Never destroyed: spaces may outlive static destructors.
  static FreeIndexes* f = new FreeIndexes;
  return *f;
}

std::atomic<CSpace*> gFirstChunk[SpaceRegistry::kChunkSize];

}  // namespace

std::atomic<std::atomic<CSpace*>*> SpaceRegistry::chunks_[SpaceRegistry::kMaxChunks] = {
    gFirstChunk};

uint32_t SpaceRegistry::Take() {
  FreeIndexes& f = TheFreeIndexes();
  MutexLock lock(f.mu);
  if (!f.given.empty()) {
    const uint32_t index = f.given.back();
    f.given.pop_back();
    return index;
  }
  if (f.next == kLimit) {
    throw NorvSystemException("CreateCSpace: the process already has " +
                              std::to_string(kLimit - 1) + " spaces");
  }
  const uint32_t index = f.next;
  std::atomic<std::atomic<CSpace*>*>& chunk = chunks_[index >> kChunkBits];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    // Zeroed: its indexes name no space yet. Published before any of them is.
    chunk.store(new std::atomic<CSpace*>[kChunkSize](), std::memory_order_release);
  }
  ++f.next;
  return index;
}

void SpaceRegistry::Publish(uint32_t index, CSpace* cs) {
  chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)].store(
      cs, std::memory_order_release);
}

void SpaceRegistry::GiveBack(uint32_t index) noexcept {
  chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)].store(
      nullptr, std::memory_order_relaxed);
  FreeIndexes& f = TheFreeIndexes();
  MutexLock lock(f.mu);
  try {
    f.given.push_back(index);
  } catch (...) {
    // Out of memory: the index is lost for good, which only leaves one index fewer.
  }
}

}  // namespace norv
