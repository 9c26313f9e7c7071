// A stored B+ tree of ten million small entries under a small memory budget.

#include <gtest/gtest.h>

#include "containers/btree_big_tree.h"

namespace norv {
namespace {

TEST(BTreeLongTest, TenMillionEntriesUnderASmallBudget) {
  test::TempDir dir;
  test::RunBigTree(dir.File("big.lss"), 10000000, 8 * 1024 * 1024);
}

}  // namespace
}  // namespace norv
