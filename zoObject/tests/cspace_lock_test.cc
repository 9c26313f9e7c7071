#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoUtils/mutex.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/xvector.h"

namespace norv {
namespace {

class CSpaceLockTest : public ::testing::Test {
 protected:
  CSpaceLockTest() {
    for (CSpace*& cs : cs_) cs = CreateCSpace(-2, GCThreadFn{});
  }
  ~CSpaceLockTest() override {
    for (CSpace* cs : cs_) Destroy(cs);
  }
  CSpace* cs_[3];
};

TEST_F(CSpaceLockTest, ReentrantForTheHolderExclusiveForOthers) {
  Lock(cs_[0], CSLM_WRITE);
  Lock(cs_[0], CSLM_READ);
  EXPECT_TRUE(TryLock(cs_[0], CSLM_TRANSACTION));
  EXPECT_EQ(GetCSpaceLockMode(cs_[0]), CSLM_WRITE);
  bool otherGot = true;
  std::thread([&] {
    for (int mode = 0; mode < kNumCSpaceLockModes; ++mode) {
      otherGot = otherGot && TryLock(cs_[0], static_cast<ECSpaceLockMode>(mode));
    }
    EXPECT_THROW(Unlock(cs_[0]), NorvSystemException);
    EXPECT_FALSE(IsLockedByThisThread(cs_[0]));
  }).join();
  EXPECT_FALSE(otherGot);
  Unlock(cs_[0]);
  Unlock(cs_[0]);
  EXPECT_TRUE(IsLockedByThisThread(cs_[0]));
  Unlock(cs_[0]);
  EXPECT_FALSE(IsLockedByThisThread(cs_[0]));
  EXPECT_THROW(Unlock(cs_[0]), NorvSystemException);
  EXPECT_THROW(Lock(cs_[0], static_cast<ECSpaceLockMode>(9)), NorvSystemException);
  EXPECT_THROW(Lock(nullptr, CSLM_WRITE), NorvSystemException);
}

TEST_F(CSpaceLockTest, ExcludesUnderThreads) {
  int64_t counter = 0;  // guarded by cs_[0]'s lock; tsan sees any lapse
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  xvector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Lock(cs_[0], static_cast<ECSpaceLockMode>(t % kNumCSpaceLockModes));
        Lock(cs_[0], CSLM_WRITE);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
        Unlock(cs_[0]);
        Unlock(cs_[0]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8000);
}

// Multi-lockers against threads taking the same locks one at a time, in the opposite order,
// and against each other. Any deadlock hangs the test.
TEST_F(CSpaceLockTest, LockMultipleNeverDeadlocksAgainstSingleLockers) {
  int64_t counters[3] = {0, 0, 0};
  xvector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      CSpace* set[4] = {cs_[0], cs_[1], cs_[2], t == 0 ? cs_[1] : nullptr};
      for (int i = 0; i < 1500; ++i) {
        LockMultipleCSpaces(set, 4, CSLM_WRITE);
        for (int64_t& c : counters) ++c;
        UnlockMultipleCSpaces(set, 4);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t);
      for (int i = 0; i < 1500; ++i) {
        // Opposite order, nested.
        Lock(cs_[2], CSLM_WRITE);
        ++counters[2];
        if (rng() % 2) {
          Lock(cs_[1], CSLM_WRITE);
          Lock(cs_[0], CSLM_WRITE);
          ++counters[1];
          ++counters[0];
          Unlock(cs_[0]);
          Unlock(cs_[1]);
        }
        Unlock(cs_[2]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters[2], 2 * 1500 + 2 * 1500);
  for (CSpace* cs : cs_) EXPECT_FALSE(IsLockedByThisThread(cs));
}

// A collection takes the space lock: it never runs while a thread holds it.
TEST_F(CSpaceLockTest, CollectorWaitsForTheLockHolder) {
  SetMilliSecsPerGc(cs_[0], 1);
  StartGc(cs_[0]);
  Lock(cs_[0], CSLM_WRITE);
  const uint64_t before = GetNumGcs(cs_[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(GetNumGcs(cs_[0]), before);
  Unlock(cs_[0]);
  for (int i = 0; i < 2000 && GetNumGcs(cs_[0]) == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(GetNumGcs(cs_[0]), before);
  StopGc(cs_[0]);
}

// A space destroyed by the thread that waited for its lock is not freed while the previous
// holder is still inside Unlock (waking the waiters). ThreadSanitizer or AddressSanitizer report
// the use after free when it is.
TEST(CSpaceDestroyTest, DestroyAfterWaitingForTheLockWaitsForTheUnlockToEnd) {
  for (int round = 0; round < 200; ++round) {
    CSpace* cs = CreateCSpace(-2, GCThreadFn{});
    std::atomic<bool> held{false};
    std::thread holder([&] {
      Lock(cs, CSLM_WRITE);
      held = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      Unlock(cs);
    });
    while (!held) std::this_thread::yield();
    Destroy(cs);  // waits for the holder's Unlock
    holder.join();
  }
}

// A thread that waits with cycle detection walks the chain of waits: the holder of its space,
// the space that holder waits for, that space's holder. The holder here waits to destroy that
// second space; once it has, the walk must not read the freed space (ThreadSanitizer reports
// the read of freed memory when it can).
TEST(CSpaceDestroyTest, ACycleCheckNeverReadsASpaceDestroyedMeanwhile) {
  for (int round = 0; round < 20; ++round) {
    CSpace* s1 = CreateCSpace(-2, GCThreadFn{});
    CSpace* s2 = CreateCSpace(-2, GCThreadFn{});
    std::atomic<int> stage{0};
    std::thread other([&] {
      Lock(s2, CSLM_WRITE);
      stage = 1;
      while (stage.load() < 2) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the walker walks meanwhile
      Unlock(s2);
    });
    while (stage.load() < 1) std::this_thread::yield();
    std::thread destroyer([&] {
      Lock(s1, CSLM_WRITE);
      stage = 2;
      Destroy(s2);  // waits for `other`
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      Unlock(s1);
    });
    while (stage.load() < 2) std::this_thread::yield();
    CSpace* one[] = {s1};
    EXPECT_TRUE(LockMultipleCSpacesUnlessDeadlock(one, 1, CSLM_WRITE));
    UnlockMultipleCSpaces(one, 1);
    other.join();
    destroyer.join();
    Destroy(s1);
  }
}

// The count of held spaces, and the lock-order checker: waiting for a space lock (Lock or
// LockMultipleCSpaces, whether or not it would wait this time) while holding a mutex ranked
// above the space locks is reported; taking one without waiting (TryLock) or again is not.
thread_local std::string tReport;
TEST_F(CSpaceLockTest, HeldSpacesAreCountedAndWaitsUnderMutexesReported) {
  EXPECT_EQ(GetNumCSpacesLockedByThisThread(), 0);
  Lock(cs_[0], CSLM_WRITE);
  Lock(cs_[0], CSLM_WRITE);
  CSpace* both[2] = {cs_[1], cs_[2]};
  EXPECT_TRUE(TryLockMultipleCSpaces(both, 2, CSLM_WRITE));
  EXPECT_EQ(GetNumCSpacesLockedByThisThread(), 3);
  std::thread([&] {
    EXPECT_FALSE(TryLockMultipleCSpaces(both, 2, CSLM_WRITE));
    EXPECT_EQ(GetNumCSpacesLockedByThisThread(), 0);
  }).join();
  UnlockMultipleCSpaces(both, 2);
  Unlock(cs_[0]);
  Unlock(cs_[0]);
  EXPECT_EQ(GetNumCSpacesLockedByThisThread(), 0);

  if (!NORV_LOCK_RANK_CHECKS) GTEST_SKIP() << "built without lock-rank checks";
  lock_rank::SetViolationHandlerForTest([](const char* r) { tReport = r; });
  static constexpr LockRank kAbove{120, "a mutex above the spaces"};
  Mutex mu(kAbove);
  Lock(cs_[0], CSLM_WRITE);
  {
    MutexLock lock(mu);  // after a space lock: in order
    EXPECT_TRUE(TryLock(cs_[1], CSLM_WRITE));
    Lock(cs_[0], CSLM_WRITE);  // held already: no wait
    EXPECT_EQ(tReport, "");
    Unlock(cs_[0]);
    Unlock(cs_[1]);
    Lock(cs_[2], CSLM_WRITE);
    EXPECT_EQ(tReport.rfind("lock order violation: waiting for space lock (rank 100) while "
                            "holding a mutex above the spaces (rank 120)", 0), 0u)
        << tReport;
    Unlock(cs_[2]);
    tReport.clear();
    LockMultipleCSpaces(both, 2, CSLM_WRITE);
    EXPECT_NE(tReport.find("waiting for space lock"), std::string::npos);
    UnlockMultipleCSpaces(both, 2);
  }
  Unlock(cs_[0]);
  lock_rank::SetViolationHandlerForTest(nullptr);
}

}  // namespace
}  // namespace norv
