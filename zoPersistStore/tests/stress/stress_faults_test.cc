// Focused reproductions of what the stress harness (stress_main.cc) found, each a few lines of
// the public API. Scenarios that could hang run under a deadline that ends the binary with a
// message naming them. Each failed before its fix. (Two more it found have
// their tests beside their fixes: FailedCommitTest.AFailedWriteKeepsTheDeletionRequestsItTookIn,
// and CSpaceDestroyTest.DestroyAfterWaitingForTheLockWaitsForTheUnlockToEnd in zoObject.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pspace/pspace_test_util.h"
#include "stress/stress_lss_faults.h"
#include "writer/within_deadline.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;
using test::WithinDeadline;

// Both threads arrive before either goes on.
class Meet {
 public:
  void ArriveAndWait() {
    ++arrived_;
    while (arrived_.load() < 2) std::this_thread::yield();
  }

 private:
  std::atomic<int> arrived_{0};
};

class StressFoundFaults : public ::testing::Test {
 protected:
  // Two PSpaces changed together in one store transaction: one pending group. The writer
  // thread then starts, on a period too long to write the group during the test.
  void OpenGroupOfTwo() {
    store_ = OpenStore(dir_.File("s.lss"), OM_CREATE_NEW, false);
    store_->SetDosPeriod(600000);
    a_ = store_->OpenPSpace("a", OM_CREATE_NEW);
    b_ = store_->OpenPSpace("b", OM_CREATE_NEW);
    CSpace* both[] = {a_->GetCSpace(), b_->GetCSpace()};
    LockMultipleCSpaces(both, 2, CSLM_WRITE);
    const PSpaceLockMode modes[] = {{a_, CSLM_WRITE}, {b_, CSLM_WRITE}};
    PersistStoreTxn* txn = store_->OpenTxn(modes, 2);
    for (PSpace* ps : {a_, b_}) {
      DeclareThreadPSpace current(ps);
      ps->AddRoot("r", NewNode(1)->AsIPersistable());
    }
    txn->Close();
    UnlockMultipleCSpaces(both, 2);
    // Its first write is a period away.
    store_->StartObjectDeletion();
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Close();
  }

  TempDir dir_;
  PersistStore* store_ = nullptr;
  PSpace* a_ = nullptr;
  PSpace* b_ = nullptr;
};

// Two threads each hold the space lock of one member of a pending group and ask for a write of
// all groups under it: each would wait for the other's lock. Instead of hanging (as the harness
// found with WriteAllDirtyObjectsToLss under a transaction's locks) one or both are refused;
// then the group is written.
TEST_F(StressFoundFaults, WriteAllUnderLocksOfOneGroupFromTwoThreads) {
  OpenGroupOfTwo();
  std::atomic<int> refused{0};
  WithinDeadline("WriteAllDirtyObjectsToLss under the locks of two members of one group", [&] {
    Meet meet;
    auto writeUnder = [&](PSpace* ps) {
      InPSpace in(ps);
      meet.ArriveAndWait();
      try {
        store_->WriteAllDirtyObjectsToLss(false);
      } catch (const NorvSystemException& e) {
        EXPECT_NE(std::string(e.what()).find("would deadlock"), std::string::npos) << e.what();
        ++refused;
      }
    };
    std::thread other(writeUnder, b_);
    writeUnder(a_);
    other.join();
  });
  EXPECT_GE(refused.load(), 1);
  store_->WriteAllDirtyObjectsToLss(false);
  EXPECT_FALSE(a_->HaveChangesToWriteToLss());
  EXPECT_FALSE(b_->HaveChangesToWriteToLss());
}

// ---- Failures of the store file (stress_lss_faults.h)

// The store at `path` through the faulting store file, without the writer thread.
PersistStore* OpenFaulting(const std::string& path, EOpenMode mode, stress::LssFaults* faults) {
  Node::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  bool created = false;
  ILogStructuredStore* lss = stress::NewFaultingLss(
      CreateOrOpenLSS(path.c_str(), nullptr, created, mode, settings.lssSettings), path, faults);
  return OpenPersistStoreOnLss(lss, created, settings);
}

// What the root `root` of the PSpace `name` of the store file holds: -1 without the root, -2 when
// the PSpace does not open.
std::int64_t StoredRootValue(const std::string& path, const char* name, const char* root) {
  PersistStore* store = OpenFaulting(path, OM_OPEN_EXISTING, nullptr);
  std::int64_t value = -2;
  try {
    PSpace* ps = store->OpenPSpace(name, OM_OPEN_EXISTING);
    {
      InPSpace in(ps);
      const Node* n = ps->GetRoot(root).As<Node>();
      value = n ? n->value : -1;
    }
    ps->Close();
  } catch (const OpenPSpaceException&) {
  }
  store->Close();
  return value;
}

// A reopened PSpace's first write takes its directory entry into the transaction, although the
// stored directory holds it already. When that commit fails, the entry must stay committed:
// dropped, the next directory record written (here for a new PSpace) leaves the PSpace out, and
// the whole PSpace is gone from the file unless it is written again before the store closes.
// (The harness met it as a PSpace that did not exist at the final check.)
TEST(StressFoundLssFaults, AFailedWriteOfAReopenedPSpaceKeepsItInTheDirectory) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  stress::LssFaults faults;
  PersistStore* store = OpenFaulting(path, OM_CREATE_NEW, &faults);
  PSpace* a = store->OpenPSpace("a", OM_CREATE_NEW);
  {
    InPSpace in(a);
    a->AddRoot("n", NewNode(1)->AsIPersistable());
  }
  store->Close();

  store = OpenFaulting(path, OM_OPEN_EXISTING, &faults);
  a = store->OpenPSpace("a", OM_OPEN_EXISTING);
  {
    InPSpace in(a);
    a->AddRoot("m", NewNode(2)->AsIPersistable());
  }
  faults.FailCommits(1);
  EXPECT_THROW(a->WriteDirtyObjectsToLss(false), FileException);
  PSpace* b = store->OpenPSpace("b", OM_CREATE_NEW);
  {
    InPSpace in(b);
    b->AddRoot("n", NewNode(3)->AsIPersistable());
  }
  b->WriteDirtyObjectsToLss(false);  // stores the directory, with b
  a->CloseWithoutWriting();          // drops the change that failed, not the PSpace
  store->Close();

  EXPECT_EQ(StoredRootValue(path, "b", "n"), 3);
  EXPECT_EQ(StoredRootValue(path, "a", "n"), 1) << "-2: the directory no longer holds PSpace a";
}

// A write of all groups with a flush takes the groups on the dirty list when it starts. A group
// whose write another thread (the writer thread, in the harness) has begun is off that list while
// its commit is under way; when that commit fails, the group is pending again, yet the write of
// all groups returned without error and the flush did not cover it: a later close without
// writing, or a crash, loses what the caller was told is on the disk. (The harness met it as a
// PSpace reopened after closing without writing with an older state than a flush promised.)
TEST(StressFoundLssFaults, AWriteOfAllGroupsCoversAGroupWhoseWriteFailsOnAnotherThread) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  stress::LssFaults faults;
  // The first commit after `hold` is set waits (until the write of all groups returned, or a
  // bound passed for a write of all groups that waits for this one), then fails.
  std::atomic<bool> hold{false}, inCommit{false}, returned{false};
  faults.beforeCommit = [&] {
    if (!hold.exchange(false)) return;
    inCommit = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!returned.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    faults.FailCommits(1);
  };
  PersistStore* store = OpenFaulting(path, OM_CREATE_NEW, &faults);
  store->SetDosPeriod(600000);  // its writer thread never writes during the test
  store->StartObjectDeletion();
  PSpace* a = store->OpenPSpace("a", OM_CREATE_NEW);
  {
    InPSpace in(a);
    a->AddRoot("n", NewNode(1)->AsIPersistable());
  }
  a->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(a);
    a->GetRoot("n").As<Node>()->value = 2;
    MarkPersistentAsDirtyWithoutTrace(a->GetRoot("n"));
  }
  bool reported = false;
  WithinDeadline("a write of all groups while another thread's write of one fails", [&] {
    hold = true;
    std::thread other([&] { EXPECT_THROW(a->WriteDirtyObjectsToLss(false), FileException); });
    while (!inCommit.load()) std::this_thread::yield();
    try {
      store->WriteAllDirtyObjectsToLss(true);
    } catch (const FileException&) {
      reported = true;  // as good: the caller knows the change is not on the disk
    }
    returned = true;
    other.join();
  });
  if (!reported) {
    EXPECT_FALSE(a->HaveChangesToWriteToLss())
        << "WriteAllDirtyObjectsToLss(true) returned, but the change is still to be written";
    a->CloseWithoutWriting();
    store->Close();
    EXPECT_EQ(StoredRootValue(path, "a", "n"), 2) << "the flushed change is not in the file";
  } else {
    store->Close();
  }
}

}  // namespace
}  // namespace norv
