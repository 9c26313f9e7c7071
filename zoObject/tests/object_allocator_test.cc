#include "zoObject/object_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "zoObject/object_mixin.h"
#include "zoUtils/xvector.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_REUSES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_REUSES 0
#endif
#endif
#ifndef POOL_REUSES
#define POOL_REUSES 1
#endif

namespace norv {
namespace {

struct Block {
  unsigned char* p;
  std::size_t size;
};

// Every size up to past the pooled limit: blocks are aligned, never overlap, and keep what
// is written into them while the others are written and freed.
TEST(ObjectAllocatorTest, BlocksOfEverySizeAreAlignedDisjointAndKeepTheirBytes) {
  xvector<Block> blocks;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t size = 1; size <= kMaxPooledObjectSize + 40; size += 7) {
      auto* p = static_cast<unsigned char*>(AllocateObjectMemory(size));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
      std::memset(p, static_cast<int>(blocks.size() & 0xff), size);
      blocks.push_back({p, size});
    }
  }
  xvector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (const Block& b : blocks) {
    const auto a = reinterpret_cast<std::uintptr_t>(b.p);
    ranges.emplace_back(a, a + b.size);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) ASSERT_LE(ranges[i - 1].second, ranges[i].first);
  // Free every other block, allocate again, and check the survivors.
  for (std::size_t i = 0; i < blocks.size(); i += 2) FreeObjectMemory(blocks[i].p, blocks[i].size);
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    blocks[i].p = static_cast<unsigned char*>(AllocateObjectMemory(blocks[i].size));
    std::memset(blocks[i].p, static_cast<int>(i & 0xff), blocks[i].size);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t k = 0; k < blocks[i].size; ++k) ASSERT_EQ(blocks[i].p[k], i & 0xff) << i;
  }
  for (const Block& b : blocks) FreeObjectMemory(b.p, b.size);
  FreeObjectMemory(nullptr, 16);
}

// One thread allocates, another frees (as the collector frees what the application made), and
// threads end with blocks in their caches: the memory comes back for reuse instead of the pool
// growing with every cycle.
TEST(ObjectAllocatorTest, MemoryFreedByOtherThreadsAndEndedThreadsIsReused) {
  constexpr std::size_t kSize = 80;
  constexpr int kPerCycle = 20000;
  std::set<void*> seen;
  for (int cycle = 0; cycle < 30; ++cycle) {
    xvector<void*> made;
    std::thread maker([&] {
      for (int i = 0; i < kPerCycle; ++i) made.push_back(AllocateObjectMemory(kSize));
    });
    maker.join();
    for (void* p : made) seen.insert(p);
    std::thread freer([&] {
      for (void* p : made) FreeObjectMemory(p, kSize);
    });
    freer.join();
  }
#if POOL_REUSES
  // The freeing thread hands back whole batches as it goes and the rest when it ends, so the
  // pool serves every later cycle from what the first one made (a thread that kept its cache at
  // its end would lose a few hundred blocks per cycle; one that never handed blocks back, all).
  EXPECT_LT(seen.size(), std::size_t{kPerCycle} + kPerCycle / 10);
#endif
}

class Pooled : public ReflectedObject<Pooled> {
  NORV_REFLECTED_CLASS(Pooled, "test::allocator::Pooled")

 public:
  explicit Pooled(bool fail = false) {
    if (fail) throw std::runtime_error("constructor fails");
  }
  std::uint64_t words[6] = {};
};

class alignas(64) Aligned : public ReflectedObject<Aligned> {
  NORV_REFLECTED_CLASS(Aligned, "test::allocator::Aligned")

 public:
  char bytes[64] = {};
};

// The mixins allocate through the pool: a failing constructor gives its block back, and
// over-aligned classes keep their alignment.
TEST(ObjectAllocatorTest, MixinObjectsUseThePoolAndKeepTheirAlignment) {
  Pooled* a = new Pooled();
  delete a;
  EXPECT_THROW(new Pooled(true), std::runtime_error);
  Pooled* b = new Pooled();
#if POOL_REUSES
  // The block the failed construction took went back first: the freed block is reused.
  EXPECT_EQ(static_cast<void*>(b), static_cast<void*>(a));
#endif
  delete b;
  for (int i = 0; i < 100; ++i) {
    Aligned* x = new Aligned();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x) % 64, 0u);
    delete x;
  }
}

}  // namespace
}  // namespace norv
