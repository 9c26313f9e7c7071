// Asynchronous binding: pending answers that dependent computations hear about, absent OIDs,
// synchronous binds meeting a queued load, bind request handlers, and closing with binds in
// flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "residency/async_bind_stress.h"
#include "residency/rot.h"
#include "writer/dos_writer.h"
#include "zoPersistStore/residency/async_bind.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

// Polls `done` for up to ten seconds.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Releases the lock that an enclosing InPSpace holds on the PSpace, for its lifetime.
class UnlockGuard {
 public:
  explicit UnlockGuard(PSpace* ps) : cs_(ps->GetCSpace()) { Unlock(cs_); }
  ~UnlockGuard() { Lock(cs_, CSLM_WRITE); }

 private:
  CSpace* cs_;
};

class AsyncBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("s.lss"), OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("p", OM_CREATE_NEW);
    {
      InPSpace in(ps_);
      ps_->AddRoot("root", NewNode(-1)->AsIPersistable());
      for (int i = 0; i < 50; ++i) {
        Node* node = NewNode(i);
        ps_->MakeObjectPersist(node->AsIPersistable(), false);
        oids_.push_back(OID::FromValue(node->GetOid()));
      }
    }
    ps_->WriteDirtyObjectsToLss(false);
    Reopen();
  }
  void TearDown() override {
    if (ps_ != nullptr) ps_->Close();
    store_->Close();
  }
  void Reopen() {
    ps_->Close();
    ps_ = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  }
  OID Absent() const { return OID(0x5000000u, oids_[0].GetHigh()); }

  TempDir dir_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
  std::vector<OID> oids_;
};

TEST_F(AsyncBindTest, ADependentComputationIsToldWhenTheObjectArrivesAndRerunsToBound) {
  std::atomic<bool> invalidated{false};
  MAsyncBind seen;
  DGComputation computation([&] { seen = ps_->AsyncBind2(oids_[3]); }, [&] { invalidated = true; });
  {
    InPSpace in(ps_);
    computation.Run();
    EXPECT_EQ(seen.result, Pending);
    EXPECT_EQ(seen.po, nullptr);
    EXPECT_EQ(computation.NumDependencies(), 1u);
    // A second ask for the same OID joins the bind in progress: one entry, one node.
    const std::size_t entries = ps_->GetRot().GetNumResidentObjects();
    EXPECT_EQ(ps_->AsyncBind2(oids_[3]).result, Pending);
    EXPECT_EQ(ps_->GetRot().GetNumResidentObjects(), entries);
    EXPECT_EQ(ps_->BindObjectIfMemoryResident(oids_[3]), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return invalidated.load(); }));
  InPSpace in(ps_);
  EXPECT_TRUE(computation.RunIfInvalid());
  ASSERT_EQ(seen.result, Bound);
  EXPECT_EQ(seen.po.As<Node>()->value, 3);
  EXPECT_EQ(ps_->BindObject(oids_[3]), seen.po);
  EXPECT_EQ(GetAssociatedPSpace(seen.po), ps_);
  StringStream printed;
  printed << MAsyncBind{};
  EXPECT_EQ(printed.str().substr(0, 13), "MAsyncBind(2,");

  // The reference forms: null while pending, the object once installed.
  cref<Node> r;
  r.SetOid(oids_[4]);
  EXPECT_EQ(r.AsyncGet(), nullptr);
  EXPECT_FALSE(r.GetBoundPtr());
  pref<IPersistable> any;
  any.SetOid(oids_[5]);
  EXPECT_FALSE(any.qiAsyncGet(IPersistable::Reflected()));
  EXPECT_EQ(AsyncBindObjectInMemoryGivenOid(oids_[6]), nullptr);
  {
    UnlockGuard unlocked(ps_);
    ASSERT_TRUE(Eventually([&] {
      InPSpace again(ps_);
      return r.AsyncGet() != nullptr && any.AsyncGet() && AsyncBind2(ps_, oids_[6]).po;
    }));
  }
  EXPECT_EQ(r.AsyncGet()->value, 4);
  EXPECT_EQ(any.qiAsyncGet(IPersistable::Reflected()).object, any.GetBoundPtr().object());
  EXPECT_EQ(AsyncBindObjectInMemoryGivenOid(oids_[6]).As<Node>()->value, 6);
}

TEST(MAsyncBindTest, EvictingItsDataSourceNodesInvalidatesReaders) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  {
    CSpaceLock lock(cs, CSLM_WRITE);
    DeclareThreadPtr<CSpace> saved;
    SetThreadCSpace(cs);
    MAsyncBind b;
    bool invalidated = false;
    DGComputation computation([&] { DataSourceReadBarrier(&b.po); }, [&] { invalidated = true; });
    computation.Run();
    EXPECT_TRUE(computation.IsValid());
    b.EvictDgsNodes();
    EXPECT_TRUE(invalidated);
    EXPECT_FALSE(computation.IsValid());
  }
  Destroy(cs);
}

TEST_F(AsyncBindTest, AnAbsentOidSettlesToDoesNotExistAndDependentsHearOfIt) {
  std::atomic<bool> invalidated{false};
  MAsyncBind seen;
  DGComputation computation([&] { seen = ps_->AsyncBind2(Absent()); }, [&] { invalidated = true; });
  {
    InPSpace in(ps_);
    computation.Run();
    EXPECT_EQ(seen.result, Pending);
  }
  ASSERT_TRUE(Eventually([&] { return invalidated.load(); }));
  InPSpace in(ps_);
  computation.RunIfInvalid();
  EXPECT_EQ(seen.result, DoesNotExist);
  EXPECT_EQ(seen.po, nullptr);
  // Synchronous binds agree and load nothing.
  EXPECT_EQ(ps_->TryBindObject(Absent()), nullptr);
  EXPECT_THROW(ps_->BindObject(Absent()), DerefDanglingOidException);
  EXPECT_EQ(ps_->AsyncBind2(OID()).result, DoesNotExist);
}

TEST_F(AsyncBindTest, ASynchronousBindOfAQueuedOidWaitsForThatLoad) {
  InPSpace in(ps_);
  for (int round = 0; round < 20; ++round) {
    const OID oid = oids_[static_cast<std::size_t>(10 + round)];
    ASSERT_EQ(ps_->AsyncBind2(oid).result, Pending);
    const ptr<IPersistable> p = ps_->BindObject(oid);
    EXPECT_EQ(p.As<Node>()->value, 10 + round);
    const MAsyncBind b = ps_->AsyncBind2(oid);
    EXPECT_EQ(b.result, Bound);
    EXPECT_EQ(b.po, p);
  }
  // A pending entry removed from the table takes its node along; the next bind starts afresh
  // and still yields one object.
  for (int round = 0; round < 10; ++round) {
    const OID oid = oids_[static_cast<std::size_t>(30 + round)];
    ASSERT_EQ(ps_->AsyncBind2(oid).result, Pending);
    ps_->GetRot().RemoveResidentObject(oid);
    EXPECT_EQ(ps_->GetRot().FindResidentObject(oid), nullptr);
    ASSERT_EQ(ps_->AsyncBind2(oid).result, Pending);
    const ptr<IPersistable> p = ps_->BindObject(oid);
    EXPECT_EQ(ps_->AsyncBind2(oid).po, p);
  }
  // Permanently deleted: no longer bound asynchronously either.
  const ptr<IPersistable> p = ps_->BindObject(oids_[40]);
  ps_->SyncPermanentlyDeleteObject(p);
  EXPECT_EQ(ps_->AsyncBind2(oids_[40]).result, DoesNotExist);
}

TEST_F(AsyncBindTest, AFailedLoadSettlesItsWaitersAndBindsReportTheDamage) {
  // A record whose class id the store does not know.
  const OID damaged(0x5000002u, oids_[0].GetHigh());
  {
    ILssTransaction* txn = store_->GetLss()->OpenTransaction();
    ICloseableOutputStream* out = txn->WriteSerialElement(damaged.AsSeid());
    const std::uint8_t bytes[] = {0x7f, 0x01};
    out->WriteStream(bytes, sizeof bytes);
    out->Close();
    txn->Close();
  }
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->AsyncBind2(damaged).result, Pending);
    // The binder waits for the load thread, which fails; the binder's own read throws.
    EXPECT_THROW(ps_->BindObject(damaged), BadCidException);
  }
  // A computation waiting on a failing load is told, and its next run hears the store's error.
  std::atomic<bool> invalidated{false};
  bool threw = false;
  const OID alsoDamaged(0x5000004u, oids_[0].GetHigh());
  {
    ILssTransaction* txn = store_->GetLss()->OpenTransaction();
    ICloseableOutputStream* out = txn->WriteSerialElement(alsoDamaged.AsSeid());
    const std::uint8_t bytes[] = {0x7f};
    out->WriteStream(bytes, sizeof bytes);
    out->Close();
    txn->Close();
  }
  DGComputation computation(
      [&] {
        try {
          ps_->AsyncBind2(alsoDamaged);
        } catch (const BadCidException&) {
          threw = true;
        }
      },
      [&] { invalidated = true; });
  {
    InPSpace in(ps_);
    computation.Run();
    EXPECT_FALSE(threw);
  }
  ASSERT_TRUE(Eventually([&] { return invalidated.load(); }));
  InPSpace in(ps_);
  computation.RunIfInvalid();
  EXPECT_TRUE(threw);
  EXPECT_THROW(ps_->AsyncBind2(alsoDamaged), BadCidException);
  EXPECT_THROW(ps_->BindObject(alsoDamaged), BadCidException);
  EXPECT_EQ(ps_->BindObject(oids_[5]).As<Node>()->value, 5);
}

// A single-object deletion that meets an asynchronous bind in flight: the load thread may have
// read the record before the deletion committed, and installing that copy afterwards would
// bring the deleted object back (bindable, and written again when changed).
TEST_F(AsyncBindTest, AnObjectDeletedWhileItsBindIsInFlightStaysDeleted) {
  const OID doomed = oids_[7];
  {
    InPSpace in(ps_);
    ps_->AsyncPermanentlyDeleteObject(ps_->BindObject(doomed));
  }
  ps_->WriteDirtyObjectsToLss(false);  // the request is stored; the object is not resident
  Reopen();
  std::atomic<bool> invalidated{false};
  MAsyncBind seen;
  DGComputation computation([&] { seen = ps_->AsyncBind2(doomed); }, [&] { invalidated = true; });
  {
    InPSpace in(ps_);
    computation.Run();
    ASSERT_EQ(seen.result, Pending);
    // The load thread reads the record meanwhile; its copy waits for this lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (store_->GetDosWriter().DeleteSomeObjects()) {
    }
  }
  ASSERT_TRUE(Eventually([&] { return invalidated.load(); }));
  InPSpace in(ps_);
  // The dependents run again until the bind settles.
  ASSERT_TRUE(Eventually([&] {
    computation.RunIfInvalid();
    if (seen.result != Pending) return true;
    UnlockGuard unlocked(ps_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }));
  EXPECT_EQ(seen.result, DoesNotExist);
  EXPECT_EQ(ps_->TryBindObject(doomed), nullptr);
  EXPECT_EQ(ps_->AsyncBind2(doomed).result, DoesNotExist);
}

// Answers Pending, or Bound with a fresh Node, and counts the calls.
class Handler : public IAsyncBindRequestHandler {
 public:
  explicit Handler(bool pending) : pending_(pending) {}
  MAsyncBind BeginAsyncBindRequest(OID) override {
    ++begun;
    if (pending_) return MAsyncBind{Pending, nullptr};
    Node* n = new Node;
    n->value = 77;
    SetOid(n->AsIPersistable(), carried);
    return MAsyncBind{Bound, n->AsIPersistable()};
  }
  void EndAsyncBindRequest(OID oid) override {
    ++ended;
    endedOid = oid;
  }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  OID endedOid;
  OID carried;  // the OID the given objects already carry (null: none)

 private:
  const bool pending_;
};

// Installs `handler` (which answers Pending) on `ps` and asks for `oid`, which the store lacks;
// true once the handler was asked.
bool AskPending(PSpace* ps, Handler& handler, OID oid) {
  {
    InPSpace in(ps);
    ps->SetAsyncBindRequestHandler(&handler);
    if (ps->AsyncBind2(oid).result != Pending) return false;
  }
  return Eventually([&] { return handler.begun.load() == 1; });
}

TEST_F(AsyncBindTest, ABindRequestHandlerSuppliesObjectsTheStoreLacks) {
  Handler bound(false);
  {
    InPSpace in(ps_);
    ps_->SetAsyncBindRequestHandler(&bound);
    EXPECT_EQ(ps_->AsyncBind2(Absent()).result, Pending);
  }
  ASSERT_TRUE(Eventually([&] {
    InPSpace in(ps_);
    return ps_->AsyncBind2(Absent()).result == Bound;
  }));
  {
    InPSpace in(ps_);
    const ptr<IPersistable> p = ps_->BindObject(Absent());
    EXPECT_EQ(p.As<Node>()->value, 77);
    EXPECT_EQ(OID::FromValue(p.As<Node>()->GetOid()), Absent());
  }
  EXPECT_EQ(bound.begun.load(), 1);
  EXPECT_EQ(bound.ended.load(), 0);

  // An object that already carries another OID cannot stand for the one asked: taken as not
  // existing, and the OID it carries keeps its own object.
  Handler other(false);
  other.carried = oids_[3];
  const OID asked(0x5000002u, oids_[0].GetHigh());
  std::mutex tracedMu;
  std::string traced;
  TracerX::Sink previous = TracerX::SetSink([&](const xstring& m) {
    std::lock_guard<std::mutex> lock(tracedMu);
    traced += m.c_str();
  });
  {
    InPSpace in(ps_);
    ps_->SetAsyncBindRequestHandler(&other);
    EXPECT_EQ(ps_->AsyncBind2(asked).result, Pending);
  }
  ASSERT_TRUE(Eventually([&] {
    InPSpace in(ps_);
    return ps_->AsyncBind2(asked).result == DoesNotExist;
  }));
  TracerX::SetSink(previous);
  {
    // One whole line, naming both OIDs.
    std::lock_guard<std::mutex> lock(tracedMu);
    EXPECT_NE(traced.find("request handler gave an object of OID"), std::string::npos) << traced;
    ASSERT_FALSE(traced.empty());
    EXPECT_EQ(traced.back(), '\n') << traced;
  }
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->BindObject(oids_[3]).As<Node>()->value, 3);
  }

  // Pending: the object comes later through MakeObjectPersistWithGivenOID; the handler hears
  // the end once, when the node goes away.
  Handler pending(true);
  const OID later(0x5000001u, oids_[0].GetHigh());
  ASSERT_TRUE(AskPending(ps_, pending, later));
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->AsyncBind2(later).result, Pending);
    Node* n = NewNode(88);
    EXPECT_TRUE(ps_->MakeObjectPersistWithGivenOID(n->AsIPersistable(), later, false));
    const MAsyncBind b = ps_->AsyncBind2(later);
    EXPECT_EQ(b.result, Bound);
    EXPECT_EQ(b.po.object(), n);
    ps_->AddRoot("later", b.po);
  }
  {
    // Nothing reads the node any more: the second collection evicts and frees it.
    InPSpace in(ps_);
    SynchronousGc(ps_->GetCSpace());
    SynchronousGc(ps_->GetCSpace());
  }
  EXPECT_EQ(pending.ended.load(), 1);
  EXPECT_EQ(pending.endedOid, later);
  EXPECT_EQ(pending.begun.load(), 1);
  InPSpace in(ps_);
  ps_->SetAsyncBindRequestHandler(nullptr);
}

// Every Pending answer is ended once, by the handler that gave it: a handler replaced while its
// request is still pending hears the end before the setter returns (its owner may destroy it
// then), and the handler that follows never hears of a request it did not answer. The request
// stays pending: the object may still be given.
TEST_F(AsyncBindTest, AReplacedHandlerHearsTheEndOfItsPendingRequests) {
  Handler first(true);
  Handler second(true);
  const OID later(0x5000002u, oids_[0].GetHigh());
  ASSERT_TRUE(AskPending(ps_, first, later));
  ps_->SetAsyncBindRequestHandler(&second);
  EXPECT_EQ(first.ended.load(), 1);
  EXPECT_EQ(first.endedOid, later);
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->AsyncBind2(later).result, Pending);
    Node* n = NewNode(89);
    EXPECT_TRUE(ps_->MakeObjectPersistWithGivenOID(n->AsIPersistable(), later, false));
    EXPECT_EQ(ps_->AsyncBind2(later).result, Bound);
    ps_->AddRoot("later", n->AsIPersistable());
    SynchronousGc(ps_->GetCSpace());
    SynchronousGc(ps_->GetCSpace());
  }
  EXPECT_EQ(first.ended.load(), 1);
  EXPECT_EQ(second.begun.load(), 0);
  EXPECT_EQ(second.ended.load(), 0);
  ps_->SetAsyncBindRequestHandler(nullptr);
}

// Once SetAsyncBindRequestHandler returns, no call of the handler it replaced is in progress,
// so the application may destroy that handler, also when it replaces it without the lock.
TEST_F(AsyncBindTest, ReplacingTheHandlerWaitsForItsCallInProgress) {
  struct Slow : IAsyncBindRequestHandler {
    MAsyncBind BeginAsyncBindRequest(OID) override {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (removed.load()) calledAfterRemoval = true;
      done = true;
      return MAsyncBind{DoesNotExist, nullptr};
    }
    void EndAsyncBindRequest(OID) override {}
    std::atomic<bool> inside{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    std::atomic<bool> done{false};
  } slow;
  {
    InPSpace in(ps_);
    ps_->SetAsyncBindRequestHandler(&slow);
    ASSERT_EQ(ps_->AsyncBind2(Absent()).result, Pending);
  }
  ASSERT_TRUE(Eventually([&] { return slow.inside.load(); }));
  ps_->SetAsyncBindRequestHandler(nullptr);
  slow.removed = true;
  EXPECT_EQ(ps_->GetAsyncBindRequestHandler(), nullptr);
  ASSERT_TRUE(Eventually([&] { return slow.done.load(); }));
  EXPECT_FALSE(slow.calledAfterRemoval.load());
}

TEST_F(AsyncBindTest, ClosingWithBindsInFlightWaitsAndLeavesNothing) {
  for (int round = 0; round < 5; ++round) {
    // A computation that keeps depending on a node must not keep Close waiting.
    DGComputation computation([&] { ps_->AsyncBind2(Absent()); });
    {
      InPSpace in(ps_);
      computation.Run();
      for (OID oid : oids_) EXPECT_NE(ps_->AsyncBind2(oid).result, DoesNotExist);
    }
    Reopen();
    EXPECT_EQ(ps_->GetRot().GetNodeUsers().GetCount(), 0);
  }
  // The store closes its threads with binds of a PSpace it closes itself still queued.
  {
    InPSpace in(ps_);
    for (OID oid : oids_) ps_->AsyncBind2(oid);
  }
  store_->Close();
  store_ = OpenStore(dir_.File("s.lss"), OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  InPSpace in(ps_);
  EXPECT_EQ(ps_->BindObject(oids_[7]).As<Node>()->value, 7);
}

TEST_F(AsyncBindTest, TransferEvictsTheSourcesBindsAndMovesItsResidentObjects) {
  PSpace* to = store_->OpenPSpace("to", OM_CREATE_NEW);
  std::atomic<bool> invalidated{false};
  DGComputation computation([&] { ps_->AsyncBind2(oids_[1]); }, [&] { invalidated = true; });
  {
    CSpace* both[] = {to->GetCSpace(), ps_->GetCSpace()};
    LockMultipleCSpaces(both, 2, CSLM_WRITE);
    {
      DeclareThreadPSpace context(ps_);
      ps_->BindObject(oids_[0]);
      computation.Run();
      ps_->AsyncBind2(oids_[2]);
    }
    to->Transfer(*ps_);
    EXPECT_TRUE(invalidated.load());
    {
      DeclareThreadPSpace context(to);
      EXPECT_TRUE(to->BindObjectIfMemoryResident(oids_[0]));
    }
    {
      DeclareThreadPSpace context(ps_);
      EXPECT_EQ(ps_->BindObjectIfMemoryResident(oids_[0]), nullptr);
      EXPECT_EQ(ps_->GetRot().GetNumResidentObjects(), 0u);
    }
    UnlockMultipleCSpaces(both, 2);
  }
  ps_->GetRot().WaitForJobs();
  EXPECT_EQ(ps_->GetRot().GetNodeUsers().GetCount(), 0);
  to->Close();
}

TEST(AsyncBindStressTest, ConcurrentBindsEvictionsAndCloses) {
  test::RunAsyncBindStress(/*rounds=*/3, /*threads=*/3, /*binds=*/1500, /*objects=*/200);
}

}  // namespace
}  // namespace norv
