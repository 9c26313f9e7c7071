// The asynchronous-bind stress at a size that takes a while.

#include "residency/async_bind_stress.h"

namespace norv {
namespace {

TEST(AsyncBindLongTest, ManyConcurrentBindsEvictionsAndCloses) {
  test::RunAsyncBindStress(/*rounds=*/20, /*threads=*/4, /*binds=*/20000, /*objects=*/2000);
}

}  // namespace
}  // namespace norv
