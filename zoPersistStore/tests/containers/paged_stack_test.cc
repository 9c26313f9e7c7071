// The paged stack: page growth and release, and a randomized comparison with std::vector.

#include "containers/paged_stack.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "zoPersistStore/outside/zo_object.h"

namespace norv {
namespace {

TEST(PagedStackTest, PagesFillAndTheEmptiedTopStaysUntilTheNextPop) {
  PagedStack<ptr<IPersistable>, 1024> s;
  static const IPersistable::Table table{};
  std::vector<int> objects(1025);
  for (int i = 0; i < 1024; ++i) s.push(ptr<IPersistable>(&objects[i], &table));
  EXPECT_EQ(s.page_count(), 1);
  s.push(ptr<IPersistable>(&objects[1024], &table));
  EXPECT_EQ(s.page_count(), 2);

  ptr<IPersistable>& last = s.pop();
  EXPECT_EQ(last.object(), &objects[1024]);
  EXPECT_EQ(s.page_count(), 2) << "the emptied top page stays until the next pop";
  EXPECT_EQ(last.object(), &objects[1024]) << "the popped element is still readable";
  for (int i = 1023; i >= 0; --i) {
    ASSERT_EQ(s.top().object(), &objects[i]);
    ASSERT_EQ(s.pop().object(), &objects[i]);
  }
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.page_count(), 1);
  EXPECT_THROW(s.pop(), NorvSystemException);
  EXPECT_THROW(s.top(), NorvSystemException);
  s.push(nullptr);  // reuses the kept page
  EXPECT_EQ(s.page_count(), 1);
  s.clear();
  EXPECT_EQ(s.page_count(), 0);
  EXPECT_TRUE(s.empty());
}

TEST(PagedStackTest, MatchesStdVectorUnderRandomOperations) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    PagedStack<int, 3> s;
    std::vector<int> model;
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = rng() % 100;
      if (op < 55 || model.empty()) {
        s.push(step);
        model.push_back(step);
      } else if (op < 99) {
        ASSERT_EQ(s.pop(), model.back());
        model.pop_back();
      } else {
        s.clear();
        model.clear();
      }
      ASSERT_EQ(s.size(), static_cast<std::int64_t>(model.size()));
      ASSERT_EQ(s.empty(), model.empty());
      // Every page below the top is full, so the page count follows from the size (plus the
      // emptied top page a pop may leave behind).
      const std::int64_t needed = (s.size() + 2) / 3;
      ASSERT_TRUE(s.page_count() == needed || s.page_count() == needed + 1);
      if (!model.empty()) {
        ASSERT_EQ(s.top(), model.back());
      }
    }
  }
}

}  // namespace
}  // namespace norv
