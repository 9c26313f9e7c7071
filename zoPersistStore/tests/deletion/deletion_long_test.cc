// Deleting a sub-tree of 1 M objects: a writer process is killed mid-way, the reopened store
// resumes from the stored queue and ends with exactly the live objects.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "deletion/changing_workload.h"
#include "deletion/deletion_test_util.h"

namespace norv {
namespace {

using test::AsBranch;
using test::Branch;
using test::InPSpace;
using test::NewBranch;
using test::NewTree;
using test::OidsUnder;
using test::OpenBranchStore;
using test::Ref;
using test::RunAllBatches;
using test::Stored;
using test::TempDir;

// Opens the store with the writer thread and reports the objects it deleted until killed.
[[noreturn]] void DeleterChild(const std::string& path, int fd) {
  PersistStore* store = OpenBranchStore(path, OM_OPEN_EXISTING, true);
  store->OpenPSpace("p", OM_OPEN_EXISTING);
  for (;;) {
    const long n = static_cast<long>(store->GetDosWriter().GetNumObjectsDeleted());
    // A short write, such as after the parent has closed its end, ends the child with status 3;
    // the parent's WIFSIGNALED check then reports that as a failure.
    if (write(fd, &n, sizeof n) != sizeof n) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(DeletionLongTest, MillionObjectSubTreeSurvivesAKilledWriter) {
  constexpr std::int64_t kDoomed = 1000000;
  constexpr std::int64_t kLive = 1000;
  TempDir dir;
  const std::string path = dir.File("s.lss");
  std::vector<OID> doomed;
  std::vector<OID> live;
  {
    PersistStore* store = OpenBranchStore(path, OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      Branch* root = NewBranch(-1);
      ps->AddRoot("root", root->AsIPersistable());
      // The root's a holds the kDoomed-node tree and b the kLive-node tree; with the root itself,
      // kLive + 1 objects should survive.
      AssignPref(root->AsIObject(), root->a, Ref(NewTree(kDoomed)));
      AssignPref(root->AsIObject(), root->b, Ref(NewTree(kLive, kDoomed)));
      doomed = OidsUnder(root->a.Get());
      live = OidsUnder(root->b.Get());
      live.push_back(OID::FromValue(root->GetOid()));
    }
    ps->WriteDirtyObjectsToLss(true);
    {
      InPSpace in(ps);
      Branch* root = AsBranch(ps->GetRoot("root"));
      // Dropping a after the full graph is stored turns the whole doomed tree into deletion work
      // for the child's writer thread.
      AssignPref(root->AsIObject(), root->a, pref<IPersistable>());
    }
    store->Close();
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child closes the read end and never returns from DeleterChild, so only the parent runs the
  // rest of the test.
  if (pid == 0) {
    close(fds[0]);
    DeleterChild(path, fds[1]);
  }
  close(fds[1]);
  long reported = 0;
  long n = 0;
  while (reported < kDoomed / 3 && read(fds[0], &n, sizeof n) == sizeof n) reported = n;
  // SIGKILL gives the child no chance to close the store, so the file is left as a crash would
  // leave it.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
  ASSERT_GE(reported, kDoomed / 3);

  PersistStore* store = OpenBranchStore(path, OM_OPEN_EXISTING);
  PSpace* ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  const std::int64_t midway = store->GetNumPersistableObjects();
  // Deletions after the last report only lower the count. For example, with 333334 reported, at
  // most 1000000 + 1000 + 1 - 333334 = 667667 objects remain.
  EXPECT_LE(midway, kDoomed + kLive + 1 - reported);
  EXPECT_GT(midway, kLive + 1);
  const int batches = RunAllBatches(store);
  // A batch deletes at most kMaxBatch objects, so the doomed objects left need at least this many
  // batches.
  EXPECT_GE(batches, static_cast<int>((midway - kLive - 1) / DeletionQueue::kMaxBatch));
  EXPECT_EQ(store->GetNumPersistableObjects(), kLive + 1);
  for (OID oid : doomed) ASSERT_FALSE(Stored(store, oid));
  for (OID oid : live) ASSERT_TRUE(Stored(store, oid));
  {
    InPSpace in(ps);
    Branch* root = AsBranch(ps->GetRoot("root"));
    EXPECT_FALSE(root->a);
    EXPECT_EQ(OidsUnder(root->b.Get()).size(), static_cast<std::size_t>(kLive));
  }
  store->Close();
}

TEST(DeletionLongTest, LargePSpaceChangingBetweenBatches) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    TempDir dir;
    test::ChangingWorkload w;
    w.live = 20000;
    w.dropped = 20000;
    w.rounds = 400;
    w.changesPerRound = 8;
    w.markBudget = DeletionQueue::kMarkBudget;
    w.seed = seed;
    const test::ChangingResult r = test::RunChangingWorkload(dir.File("s.lss"), w);
    // Even at the default mark budget and 40000 nodes, no batch may scan more than the budget
    // allows.
    EXPECT_LE(r.maxScansPerBatch, static_cast<std::uint64_t>(w.markBudget));
  }
}

}  // namespace
}  // namespace norv
