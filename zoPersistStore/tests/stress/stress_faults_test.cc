// Focused reproductions of what the stress harness (stress_main.cc) found, each a few lines of
// the public API. Scenarios that could hang run under a deadline that ends the binary with a
// message naming them. Each failed before its fix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "pspace/pspace_test_util.h"
#include "zoPersistStore/store/persist_store_txn.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

constexpr auto kDeadline = std::chrono::seconds(20);

// Runs `fn` on a thread of its own; when it does not return within the deadline the process ends
// with a message naming `what` (hung threads hold locks nothing will release).
void WithinDeadline(const char* what, const std::function<void()>& fn) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: '%s' did not return within %lld s\n", what,
                 static_cast<long long>(kDeadline.count()));
    std::fflush(stderr);
    _exit(3);
  }
  t.join();
  done.get();
}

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

// An object whose Serialise throws while `throws` is positive (counting down).
class Poisoned : public PersistableObject<Poisoned> {
  NORV_REFLECTED_CLASS(Poisoned, "test::StressPoisoned")

 public:
  void Serialise(Archive&) const {
    if (throws > 0) {
      --throws;
      throw NorvSystemException("Poisoned: cannot serialise");
    }
  }
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}

  static inline std::atomic<int> throws{0};
};

// A write that fails after the deletion queue's record went into its transaction leaves the
// queue marked clean: the next write does not store the requests it had taken in, and once the
// store is closed they are gone. The dropped object is never deleted.
TEST(StressFoundFaultsDeletion, AFailedWriteKeepsTheDeletionRequestsItTookIn) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  Poisoned::Class();
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  OID dropped;
  {
    InPSpace in(ps);
    Node* n = NewNode(1);
    ps->AddRoot("n", n->AsIPersistable());
    ps->AddRoot("y", Poisoned::New(nullptr)->AsIPersistable());
    dropped = OID::FromValue(n->GetOid());
  }
  ps->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(ps);
    const ptr<IPersistable> n = ps->GetRoot("n");
    ps->RemoveRoot("n");
    ps->AsyncPermanentlyDeleteSubTree(n);
    MarkPersistentAsDirtyWithoutTrace(ps->GetRoot("y"));
  }
  Poisoned::throws = 1;
  EXPECT_THROW(ps->WriteDirtyObjectsToLss(false), NorvSystemException);
  ps->WriteDirtyObjectsToLss(false);  // succeeds
  store->Close();

  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  while (store->GetDosWriter().DeleteSomeObjects()) {
  }
  {
    InPSpace in(ps);
    EXPECT_FALSE(ps->TryBindObject(dropped)) << "the dropped object was never deleted";
  }
  store->Close();
}

// A thread that waits for a space's lock in order to destroy the space (Destroy takes the lock,
// frees the objects, releases it and deletes the space) may free it while the previous holder is
// still inside Unlock: Unlock clears the owner, then reads the space's waiter count and notifies
// its condition variable. Shown by ThreadSanitizer as a race between Unlock and the delete in
// Destroy (the harness met it as the writer releasing a group's locks while a member was being
// closed without writing).
TEST(StressFoundFaultsLocks, DestroyAfterWaitingForTheLockRacesWithUnlock) {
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

}  // namespace
}  // namespace norv
