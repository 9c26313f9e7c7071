// SeidIndex and its hash table against std::unordered_map: random insertions, overwrites and
// erasures over dense runs of ids, scattered ids and both mixed, so that keys land in pages, in
// the hash table, and in the hash table first with their page made later.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "seid_hash_table.h"
#include "seid_index.h"

namespace norv {
namespace {

void ExpectSame(const std::unordered_map<std::uint64_t, std::uint32_t>& model,
                const SeidIndex& index) {
  ASSERT_EQ(model.size(), index.size());
  std::size_t seen = 0;
  for (const auto& [key, e] : index) {
    ++seen;
    auto it = model.find(key);
    ASSERT_TRUE(it != model.end()) << key;
    ASSERT_EQ(it->second, e.crc) << key;
  }
  ASSERT_EQ(model.size(), seen);
  for (const auto& [key, v] : model) ASSERT_EQ(v, index.at(key).crc) << key;
}

// A key from `keySpace` ids; with `mixed`, half the keys come from a dense run at the top of
// the 64-bit range instead.
std::uint64_t Key(std::mt19937_64& rng, std::uint64_t keySpace, bool mixed) {
  if (mixed && rng() % 2 == 0) return ~std::uint64_t{0} - rng() % 5000;
  return 1 + rng() % keySpace;
}

TEST(SeidIndexTest, MatchesAMapUnderRandomInsertsAndErasures) {
  struct Case {
    std::uint64_t keySpace;
    bool mixed;
  };
  for (Case c : {Case{50, false}, Case{3000, false}, Case{std::uint64_t{1} << 40, false},
                 Case{std::uint64_t{1} << 40, true}, Case{std::uint64_t{1} << 20, true}}) {
    std::mt19937_64 rng(c.keySpace + c.mixed);
    std::unordered_map<std::uint64_t, std::uint32_t> model;
    SeidIndex index;
    for (int step = 0; step < 40000; ++step) {
      std::uint64_t key = Key(rng, c.keySpace, c.mixed);
      auto v = static_cast<std::uint32_t>(rng());
      switch (rng() % 3) {
        case 0: {
          auto [it, fresh] = index.try_emplace(key, IndexEntry{0, 0, 0, v});
          ASSERT_EQ(model.emplace(key, v).second, fresh);
          if (!fresh) it->second.crc = model[key] = v;
          break;
        }
        case 1:
          index[key].crc = v;
          model[key] = v;
          break;
        default:
          ASSERT_EQ(model.erase(key), index.erase(key)) << key;
      }
      if (step % 5000 == 0) ExpectSame(model, index);
    }
    ExpectSame(model, index);
    EXPECT_EQ(index.end(), index.find(0));
    SeidIndex moved(std::move(index));
    EXPECT_EQ(0u, index.size());
    ExpectSame(model, moved);
    moved.clear();
    EXPECT_EQ(moved.end(), moved.begin());
  }
}

// The hash table alone, with keys crowded into few home slots so that erasure must shift whole
// clusters (wrapping too).
TEST(SeidIndexTest, HashTableMatchesAMapWithCrowdedKeys) {
  std::mt19937_64 rng(7);
  std::unordered_map<std::uint64_t, std::uint32_t> model;
  SeidHashTable table;
  for (int step = 0; step < 40000; ++step) {
    std::uint64_t key = 1 + rng() % 200;
    auto v = static_cast<std::uint32_t>(rng());
    if (rng() % 2 == 0) {
      table.try_emplace(key, IndexEntry{}).first->second.crc = v;
      model[key] = v;
    } else {
      ASSERT_EQ(model.erase(key), table.erase(key)) << key;
    }
  }
  ASSERT_EQ(model.size(), table.size());
  for (const auto& [key, e] : table) ASSERT_EQ(model.at(key), e.crc);
}

// However scattered the keys of a (possibly hostile) file, the index stays within a small
// multiple of the entries' own size; a dense run takes about the entries' size.
TEST(SeidIndexTest, MemoryStaysBoundedForScatteredKeysAndSmallForDenseOnes) {
  constexpr std::size_t kKeys = 200000;
  SeidIndex scattered;
  for (std::uint64_t i = 1; i <= kKeys; ++i) scattered[i * 4096 + 7].crc = 1;
  EXPECT_EQ(kKeys, scattered.size());
  EXPECT_LT(scattered.MemoryBytes(), kKeys * 200);
  EXPECT_EQ(1u, scattered.at(4096 * 1000 + 7).crc);

  SeidIndex dense;
  for (std::uint64_t i = 1; i <= kKeys; ++i) dense[(std::uint64_t{1} << 32) | i].crc = 1;
  EXPECT_LT(dense.MemoryBytes(), kKeys * 20);
  std::size_t seen = 0;
  for (const auto& [key, e] : dense) seen += e.crc;
  EXPECT_EQ(kKeys, seen);
}

}  // namespace
}  // namespace norv
