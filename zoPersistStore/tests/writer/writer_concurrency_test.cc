// The writer against application threads: no call hangs when the writer's cycle comes while an
// application thread holds space locks, one failing group never holds back the others, a
// transaction's group is never split or dissolved before it is written, closing a PSpace leaves
// nothing of it behind, and nothing an application's Serialise throws ends the process.
//
// Every scenario that could hang runs under a deadline: a hang is reported as a failure naming
// the scenario and ends the test binary, instead of a silent time-out of the whole suite.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pspace/pspace_test_util.h"
#include "writer/dos_writer.h"
#include "writer/object_flags.h"
#include "writer/pspace_txn_group_mgr.h"
#include "writer/within_deadline.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;
using test::WithinDeadline;

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

bool Pending(PSpace* ps) {
  InPSpace in(ps);
  return ps->HaveChangesToWriteToLss();
}

// A persistable object whose Serialise throws while `mode` says so: 1 a NorvSystemException, 2 an
// int (not a std::exception).
class Thrower : public PersistableObject<Thrower> {
  NORV_REFLECTED_CLASS(Thrower, "test::Thrower")

 public:
  void Serialise(Archive&) const {
    if (mode == 1) throw NorvSystemException("Thrower: cannot serialise");
    if (mode == 2) throw 42;
  }
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}

  static inline std::atomic<int> mode{0};
};

// A store with the writer thread running on a short period, and `n` PSpaces each with a root.
class WriterConcurrencyTest : public ::testing::Test {
 protected:
  void Open(int n, bool startWriter = true) {
    Thrower::Class();
    store_ = OpenStore(dir_.File("s.lss"), OM_CREATE_NEW, startWriter);
    store_->SetDosPeriod(5);
    for (int i = 0; i < n; ++i) {
      PSpace* ps = store_->OpenPSpace(("p" + std::to_string(i)).c_str(), OM_CREATE_NEW);
      {
        InPSpace in(ps);
        ps->AddRoot("r", NewNode(0)->AsIPersistable());
      }
      ps->WriteDirtyObjectsToLss(false);
      spaces_.push_back(ps);
    }
  }
  void TearDown() override {
    Thrower::mode = 0;
    if (store_ != nullptr) store_->Close();
  }
  // Changes the root of `ps`; the caller holds its lock with it current.
  static void Change(PSpace* ps, std::int64_t value) {
    Node* n = ps->GetRoot("r").As<Node>();
    AssignValue<std::int64_t>(n->AsIObject(), n->value, value);
  }
  std::int64_t Commits() const { return store_->GetLss()->GetStats().numCommits; }

  TempDir dir_;
  PersistStore* store_ = nullptr;
  std::vector<PSpace*> spaces_;
};

// The writer's cycle comes while this thread holds a space lock with changes pending (the sleep
// lets it start waiting for that lock); then the thread calls into the writer.
TEST_F(WriterConcurrencyTest, CallsUnderHeldSpaceLocksDoNotHangWhileTheWriterWaits) {
  Open(3);
  PSpace* a = spaces_[0];
  PSpace* b = spaces_[1];
  const auto writerCycle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  WithinDeadline("open a second PSpace after a change in a store transaction", [&] {
    PersistStoreTxn* txn = store_->OpenTxn(nullptr, 0);
    PSpace* x = txn->OpenPSpace("x", OM_CREATE_NEW);
    {
      DeclareThreadPSpace current(x);
      x->AddRoot("r", NewNode(1)->AsIPersistable());
    }
    writerCycle();
    PSpace* y = txn->OpenPSpace("y", OM_CREATE_NEW);
    {
      DeclareThreadPSpace current(y);
      y->AddRoot("r", NewNode(2)->AsIPersistable());
    }
    txn->Close();
    x->WriteDirtyObjectsToLss(true);
    EXPECT_FALSE(Pending(x));
    EXPECT_FALSE(Pending(y));  // one group
  });
  WithinDeadline("write the own PSpace under its lock", [&] {
    InPSpace in(a);
    Change(a, 1);
    writerCycle();
    a->WriteDirtyObjectsToLss(true);
    EXPECT_FALSE(a->HaveChangesToWriteToLss());
  });
  WithinDeadline("write another PSpace while holding a pending one", [&] {
    InPSpace in(a);
    Change(a, 2);
    writerCycle();
    b->WriteDirtyObjectsToLss(false);
  });
  WithinDeadline("write everything under a held lock", [&] {
    InPSpace in(a);
    Change(a, 3);
    writerCycle();
    store_->WriteAllDirtyObjectsToLss(true);
    EXPECT_FALSE(a->HaveChangesToWriteToLss());
  });
  WithinDeadline("count the stored objects under a held lock", [&] {
    InPSpace in(a);
    Change(a, 4);
    writerCycle();
    EXPECT_EQ(store_->GetNumPersistableObjects(), 5);  // 3 roots + 2 of the transaction
  });
}

// Closing a PSpace while this thread holds a space lock cannot be done safely (its binds' install
// needs the locks): it is refused with a clear error, never a hang or a freed space left locked.
TEST_F(WriterConcurrencyTest, CloseInsideTheTransactionThatOpenedItIsRefused) {
  Open(1);
  PSpace* x = nullptr;
  WithinDeadline("close inside the opening transaction", [&] {
    PersistStoreTxn* txn = store_->OpenTxn(nullptr, 0);
    x = txn->OpenPSpace("x", OM_CREATE_NEW);
    {
      DeclareThreadPSpace current(x);
      x->AddRoot("r", NewNode(1)->AsIPersistable());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      x->Close();
      ADD_FAILURE() << "Close under the PSpace's own lock returned";
    } catch (const NorvSystemException& e) {
      EXPECT_NE(std::string(e.what()).find("holds a space lock"), std::string::npos) << e.what();
    }
    txn->Close();
    {
      InPSpace in(spaces_[0]);  // another PSpace's lock: refused as well, also the store's close
      EXPECT_THROW(x->Close(), NorvSystemException);
      EXPECT_THROW(store_->Close(), NorvSystemException);
    }
    x->Close();
  });
  store_->Close();
  store_ = OpenStore(dir_.File("s.lss"), OM_OPEN_EXISTING);
  PSpace* again = store_->OpenPSpace("x", OM_OPEN_EXISTING);
  InPSpace in(again);
  EXPECT_EQ(again->GetRoot("r").As<Node>()->value, 1);
}

// A PSpace whose writes keep failing does not keep the writer from the PSpaces behind it on the
// dirty list; an explicit write of everything writes the others and then reports the failure.
TEST_F(WriterConcurrencyTest, AFailingGroupDoesNotHoldBackTheOthers) {
  Open(2);
  PSpace* bad = spaces_[0];
  PSpace* good = spaces_[1];
  Thrower::mode = 1;
  {
    InPSpace in(bad);
    Node* n = bad->GetRoot("r").As<Node>();
    AssignPref(n->AsIObject(), n->other,
               pref<IPersistable>(Thrower::New(nullptr)->AsIPersistable()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the writer has failed already
  {
    InPSpace in(good);
    Change(good, 7);
  }
  EXPECT_TRUE(WaitUntil([&] { return !Pending(good); })) << "the writer never wrote the good one";
  EXPECT_TRUE(Pending(bad));

  store_->SetDosPeriod(60000);
  {
    InPSpace in(good);
    Change(good, 8);
  }
  EXPECT_THROW(store_->WriteAllDirtyObjectsToLss(false), NorvSystemException);
  EXPECT_FALSE(Pending(good));
  EXPECT_TRUE(Pending(bad));
  Thrower::mode = 0;
  store_->WriteAllDirtyObjectsToLss(true);
  EXPECT_FALSE(Pending(bad));
}

// A group merged by a transaction that has not changed its PSpaces yet must survive writes of
// its members that find nothing to write, and a write in the middle of the transaction: all of
// the transaction's changes are written in one store transaction.
TEST_F(WriterConcurrencyTest, ATransactionsGroupIsNotSplitByWritesWithNothingPending) {
  Open(2, false);
  PSpace* a = spaces_[0];
  PSpace* b = spaces_[1];
  const PSpaceLockMode modes[2] = {{a, CSLM_WRITE}, {b, CSLM_WRITE}};
  WithinDeadline("group across an empty write from another thread", [&] {
    DeclareThreadPSpace current(a);
    Lock(a->GetCSpace(), CSLM_WRITE);
    Lock(b->GetCSpace(), CSLM_WRITE);
    PersistStoreTxn* txn = store_->OpenTxn(modes, 2);
    // Finds nothing pending; it must not dissolve the group on its way.
    std::thread other([&] { b->WriteDirtyObjectsToLss(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Change(a, 1);
    {
      DeclareThreadPSpace inB(b);
      Change(b, 1);
    }
    txn->Close();
    Unlock(b->GetCSpace());
    Unlock(a->GetCSpace());
    other.join();
    const std::int64_t before = Commits();
    if (Pending(a)) a->WriteDirtyObjectsToLss(false);
    EXPECT_FALSE(Pending(a));
    EXPECT_FALSE(Pending(b)) << "the transaction's changes were split over two commits";
    EXPECT_LE(Commits(), before + 1);
  });
  WithinDeadline("group across a write inside the transaction", [&] {
    DeclareThreadPSpace current(a);
    Lock(a->GetCSpace(), CSLM_WRITE);
    Lock(b->GetCSpace(), CSLM_WRITE);
    PersistStoreTxn* txn = store_->OpenTxn(modes, 2);
    Change(a, 2);
    a->WriteDirtyObjectsToLss(false);  // the application asks for what it has so far
    Change(a, 3);
    {
      DeclareThreadPSpace inB(b);
      Change(b, 3);
    }
    txn->Close();
    Unlock(b->GetCSpace());
    Unlock(a->GetCSpace());
    const std::int64_t before = Commits();
    a->WriteDirtyObjectsToLss(false);
    EXPECT_FALSE(Pending(b)) << "the transaction's later changes were split from it";
    EXPECT_EQ(Commits(), before + 1);
  });
}

// Two threads in transactions over different members of one group both write the group: each
// holds a lock the other waits for. One of them is told so (no hang); the other writes.
TEST_F(WriterConcurrencyTest, CrossedWritesOfOneGroupUnderHeldLocksDoNotHang) {
  Open(2, false);
  PSpace* a = spaces_[0];
  PSpace* b = spaces_[1];
  EXPECT_TRUE(store_->GetPSpaceTxnGroupMgr().MergeTwoPSpaceTxnGroups(a, b));
  WithinDeadline("crossed writes of one group", [&] {
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    const auto writer = [&](PSpace* mine) {
      InPSpace in(mine);
      Change(mine, 9);
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      try {
        mine->WriteDirtyObjectsToLss(false);
      } catch (const NorvSystemException& e) {
        EXPECT_NE(std::string(e.what()).find("would deadlock"), std::string::npos) << e.what();
        ++refused;
      }
    };
    std::thread ta(writer, a);
    std::thread tb(writer, b);
    ta.join();
    tb.join();
    EXPECT_GE(refused.load(), 1);
  });
  a->WriteDirtyObjectsToLss(false);
  EXPECT_FALSE(Pending(a));
  EXPECT_FALSE(Pending(b));
}

// A PSpace opened over a space that another thread holds waits for that space without holding
// the directory's mutex: the holder can still ask the directory before it lets go.
TEST_F(WriterConcurrencyTest, OpeningOverAHeldSuppliedSpaceDoesNotBlockTheDirectory) {
  Open(0);
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  WithinDeadline("open over a held space while its holder reads the directory", [&] {
    std::atomic<bool> held{false};
    std::thread holder([&] {
      Lock(cs, CSLM_WRITE);
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the open waits meanwhile
      EXPECT_GE(store_->GetNumPSpaces(), 1u);
      Unlock(cs);
    });
    while (!held.load()) std::this_thread::yield();
    PSpace* ps = store_->OpenPSpace("supplied", OM_CREATE_NEW, cs);
    holder.join();
    ps->Close();
  });
}

// A PSpace closed without writing leaves its group; the other members are written and merged
// as before (with AddressSanitizer a freed member left in the ring is reported at once).
TEST_F(WriterConcurrencyTest, APSpaceClosedWithoutWritingLeavesItsGroup) {
  Open(3, false);
  PSpace* a = spaces_[0];
  PSpace* b = spaces_[1];
  PSpace* c = spaces_[2];
  PSpaceTxnGroupMgr& groups = store_->GetPSpaceTxnGroupMgr();
  EXPECT_TRUE(groups.MergeTwoPSpaceTxnGroups(a, b));
  EXPECT_TRUE(groups.MergeTwoPSpaceTxnGroups(a, c));
  {
    InPSpace in(b);
    Change(b, 5);
  }
  b->CloseWithoutWriting();
  spaces_.erase(spaces_.begin() + 1);
  {
    InPSpace in(c);
    Change(c, 5);
  }
  a->WriteDirtyObjectsToLss(false);
  EXPECT_FALSE(Pending(c));  // still a's partner
  EXPECT_TRUE(groups.MergeTwoPSpaceTxnGroups(c, a));
  a->Close();
  c->Close();
}

// The writer may be started from several threads at once; it runs once.
TEST_F(WriterConcurrencyTest, StartObjectDeletionFromSeveralThreadsStartsOneWriter) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    PersistStore* store = OpenStore(dir.File("s.lss"), OM_CREATE_NEW, false);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < 4) {
        }
        store->StartObjectDeletion();
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(store->GetDosWriter().IsRunning());
    store->Close();
  }
}

// Whatever an application's Serialise throws, the writer thread reports it and keeps the group
// pending; the write succeeds once the object can be written.
TEST_F(WriterConcurrencyTest, TheWriterThreadSurvivesAnyExceptionOfSerialise) {
  Open(1);
  PSpace* ps = spaces_[0];
  std::vector<std::string> traced;
  std::mutex tracedMu;
  TracerX::Sink old = TracerX::SetSink([&](const xstring& m) {
    std::lock_guard<std::mutex> lock(tracedMu);
    traced.emplace_back(m.c_str());
  });
  Thrower::mode = 2;
  {
    InPSpace in(ps);
    Node* n = ps->GetRoot("r").As<Node>();
    AssignPref(n->AsIObject(), n->other,
               pref<IPersistable>(Thrower::New(nullptr)->AsIPersistable()));
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(tracedMu);
    for (const std::string& m : traced) {
      if (m.find("unknown exception") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_TRUE(Pending(ps));
  Thrower::mode = 0;
  EXPECT_TRUE(WaitUntil([&] { return !Pending(ps); }));
  TracerX::SetSink(old);
}

}  // namespace
}  // namespace norv
