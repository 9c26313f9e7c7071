// The lock-order checker: a wait for a lock below one the thread holds is reported with both
// names and every held lock; re-entry, locks taken without waiting, and ranks that allow several
// locks at once are not reported; the state is per thread.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zoUtils/lock_rank.h"
#include "zoUtils/mutex.h"

namespace norv {
namespace {

constexpr LockRank kLow{10, "low", true};
constexpr LockRank kMid{20, "mid"};
constexpr LockRank kHigh{30, "high"};

thread_local std::string tReport;
void Capture(const char* report) { tReport = report; }

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tReport.clear();
    lock_rank::SetViolationHandlerForTest(&Capture);
  }
  void TearDown() override { lock_rank::SetViolationHandlerForTest(nullptr); }
};

TEST_F(LockRankTest, AWaitBelowAHeldLockIsReportedWithBothNames) {
  int a = 0, b = 0, c = 0;
  lock_rank::BeforeWait(kLow, &a);
  lock_rank::Acquired(kLow, &a);
  lock_rank::BeforeWait(kHigh, &b);
  lock_rank::Acquired(kHigh, &b);
  EXPECT_EQ(tReport, "");
  lock_rank::BeforeWait(kMid, &c);
  EXPECT_EQ(tReport,
            "lock order violation: waiting for mid (rank 20) while holding high (rank 30); "
            "locks held: low (rank 10), high (rank 30)");
  EXPECT_TRUE(lock_rank::HoldsLockAbove(20));
  lock_rank::Released(&b);
  EXPECT_FALSE(lock_rank::HoldsLockAbove(20));
  tReport.clear();
  lock_rank::BeforeWait(kMid, &c);
  EXPECT_EQ(tReport, "");
  lock_rank::Released(&a);
}

TEST_F(LockRankTest, ReentryTryLocksAndSeveralOfOneRankAreAllowed) {
  int a = 0, b = 0, m1 = 0, m2 = 0;
  lock_rank::Acquired(kHigh, &a);  // taken without waiting: recorded only
  lock_rank::BeforeWait(kHigh, &a);  // re-entry does not wait
  lock_rank::Acquired(kHigh, &a);
  lock_rank::Released(&a);
  EXPECT_EQ(tReport, "");
  lock_rank::Released(&a);
  EXPECT_FALSE(lock_rank::HoldsLockAbove(0));

  lock_rank::Acquired(kLow, &a);
  lock_rank::BeforeWait(kLow, &b);  // several space-like locks at once
  EXPECT_EQ(tReport, "");
  lock_rank::Acquired(kMid, &m1);
  lock_rank::BeforeWait(kMid, &m2);  // a second lock of a rank that allows one
  EXPECT_NE(tReport.find("waiting for mid (rank 20) while holding mid (rank 20)"),
            std::string::npos);
  lock_rank::Released(&m1);
  lock_rank::Released(&a);
}

TEST_F(LockRankTest, EachThreadHasItsOwnLocks) {
  int a = 0, b = 0;
  lock_rank::Acquired(kHigh, &a);
  std::thread other([&] {
    lock_rank::SetViolationHandlerForTest(&Capture);
    lock_rank::BeforeWait(kLow, &b);
    EXPECT_EQ(tReport, "");
  });
  other.join();
  lock_rank::Released(&a);
}

TEST_F(LockRankTest, MutexReportsItsRankInCheckedBuilds) {
  if (!NORV_LOCK_RANK_CHECKS) GTEST_SKIP() << "built without lock-rank checks";
  Mutex high(kHigh);
  Mutex mid(kMid);
  {
    MutexLock outer(mid);
    MutexLock inner(high);
    EXPECT_EQ(tReport, "");
  }
  // The wrong order on a second pair: taken on the first pair it would close a real cycle,
  // which ThreadSanitizer rightly reports as a potential deadlock.
  Mutex high2(kHigh);
  Mutex mid2(kMid);
  {
    MutexLock outer(high2);
    MutexLock inner(mid2);
    EXPECT_NE(tReport.find("waiting for mid (rank 20) while holding high (rank 30)"),
              std::string::npos);
  }
  EXPECT_FALSE(lock_rank::HoldsLockAbove(0));
}

}  // namespace
}  // namespace norv
