// A child process applies rounds of store transactions over several PSpaces with the writer
// running every millisecond, and is killed with SIGKILL at a random moment, round after round.
// After each kill the store must hold every round in all of its PSpaces or in none, and every
// round whose flush returned (reported through a pipe). Rounds: ZOPS_KILL_ROUNDS, else
// ZOPS_KILL_DEFAULT_ROUNDS.
// The child is this test program run again with ZOPS_KILL_STORE and ZOPS_KILL_FD set.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "store/spawn_test_child.h"
#include "writer/group_workload.h"

#ifndef ZOPS_KILL_DEFAULT_ROUNDS
#define ZOPS_KILL_DEFAULT_ROUNDS 3
#endif

namespace norv {
namespace {

using test::CheckGroups;
using test::GroupWorkload;
using test::OpenStore;

// Runs only as the child of the test below.
TEST(GroupKillChild, ApplyRoundsUntilKilled) {
  const char* path = std::getenv("ZOPS_KILL_STORE");
  const char* fdText = std::getenv("ZOPS_KILL_FD");
  if (path == nullptr || fdText == nullptr) GTEST_SKIP() << "runs as the child of GroupKillTest";
  const int fd = std::atoi(fdText);
  PersistStore* store = OpenStore(path, OM_OPEN_ALWAYS, true);
  store->SetDosPeriod(1);
  GroupWorkload work(store);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (std::int64_t k = work.LastRound() + 1;; ++k) {
    work.ApplyRound(k);
    if (rng() % 8 == 0) {
      store->WriteAllDirtyObjectsToLss(true);
      if (write(fd, &k, sizeof k) != sizeof k) _exit(3);
    }
    if (rng() % 64 == 0) {
      for (int i = 0; i < test::kGroupSpaces; ++i) SynchronousGc(work.Space(i)->GetCSpace());
    }
  }
}

TEST(GroupKillTest, SigkillKeepsGroupsWholeAndFlushedRoundsThere) {
  int rounds = ZOPS_KILL_DEFAULT_ROUNDS;
  if (const char* env = std::getenv("ZOPS_KILL_ROUNDS")) rounds = std::atoi(env);
  test::TempDir dir;
  const std::string path = dir.File("kill.lss");
  std::mt19937 rng(4321);
  std::int64_t flushed = 0;
  std::int64_t newest = 0;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pid = test::SpawnTestChild(
        "GroupKillChild.ApplyRoundsUntilKilled",
        {"ZOPS_KILL_STORE=" + path, "ZOPS_KILL_FD=" + std::to_string(fds[1])}, false);
    ASSERT_NE(pid, -1);
    close(fds[1]);
    // Long enough for the child to open the store and apply rounds, short enough to kill it
    // in the middle of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 700));
    const int status = test::KillTestChild(pid);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
    std::int64_t k = 0;
    while (read(fds[0], &k, sizeof k) == sizeof k) flushed = std::max(flushed, k);
    close(fds[0]);

    PersistStore* store = OpenStore(path, OM_OPEN_EXISTING);
    std::int64_t last = 0;
    const std::string why = CheckGroups(store, flushed, &last);
    store->Close();
    ASSERT_EQ(why, "") << "after kill " << round;
    newest = std::max(newest, last);
  }
  std::printf("%d kills: newest round %lld, newest flushed round %lld\n", rounds,
              static_cast<long long>(newest), static_cast<long long>(flushed));
  if (rounds > 0) {
    EXPECT_GE(newest, flushed);
    EXPECT_GT(newest, 0);
  }
}

}  // namespace
}  // namespace norv
