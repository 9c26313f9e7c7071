// SeidIndex against std::unordered_map: random insertions, overwrites and erasures, with keys
// crowded into few home slots so that erasure must shift whole clusters (wrapping too).
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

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

TEST(SeidIndexTest, MatchesAMapUnderRandomInsertsAndErasures) {
  for (std::uint64_t keySpace : {std::uint64_t{50}, std::uint64_t{3000}, std::uint64_t{1} << 40}) {
    std::mt19937_64 rng(keySpace);
    std::unordered_map<std::uint64_t, std::uint32_t> model;
    SeidIndex index;
    for (int step = 0; step < 40000; ++step) {
      std::uint64_t key = 1 + rng() % keySpace;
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

}  // namespace
}  // namespace norv
