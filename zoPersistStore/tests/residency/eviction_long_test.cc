// A chain of one million persistent objects walked under a small memory budget.

#include <gtest/gtest.h>

#include "residency/eviction_walk.h"

namespace norv {
namespace {

TEST(EvictionLongTest, MillionObjectChainWalksWithBoundedResidency) {
  test::TempDir dir;
  const std::string path = dir.File("chain.lss");
  const std::int64_t n = 1000000;
  test::WriteChain(path, n);
  const std::size_t maxResident = test::WalkChain(path, n, 256 * 1024, 10000);
  EXPECT_LT(maxResident, 40000u);
}

}  // namespace
}  // namespace norv
