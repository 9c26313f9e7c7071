// Focused reproductions of what the stress harness (stress_main.cc) found, each a few lines of
// the public API. Scenarios that could hang run under a deadline that ends the binary with a
// message naming them. Each failed before its fix. (Two more it found have their tests beside
// their fixes: FailedCommitTest.AFailedWriteKeepsTheDeletionRequestsItTookIn, and
// CSpaceDestroyTest.DestroyAfterWaitingForTheLockWaitsForTheUnlockToEnd in zoObject.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pspace/pspace_test_util.h"
#include "writer/within_deadline.h"
#include "zoPersistStore/store/persist_store_txn.h"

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

}  // namespace
}  // namespace norv
