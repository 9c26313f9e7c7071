// Permanent deletion: batches of the deletion queue, sub-tree walks, resumption from the stored
// queue, and objects dropped through the operation callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "deletion/changing_workload.h"
#include "deletion/deletion_test_util.h"
#include "writer/object_flags.h"

namespace norv {
namespace {

using test::AsBranch;
using test::Branch;
using test::InPSpace;
using test::NewBranch;
using test::NewChain;
using test::NewTree;
using test::OidsUnder;
using test::OpenBranchStore;
using test::Ref;
using test::RunAllBatches;
using test::Stored;
using test::StoredObjects;
using test::TempDir;

class DeletionTest : public test::BranchStoreTest {
 protected:
  using BranchStoreTest::Reopen;
  void Reopen(const std::string& path) {
    path_ = path;
    Reopen();
  }
  // Persistent objects that nothing references, written.
  std::vector<ptr<IPersistable>> Loose(int n) {
    std::vector<ptr<IPersistable>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(NewBranch(i)->AsIPersistable());
      ps_->MakeObjectPersist(out.back(), true);
    }
    return out;
  }
};

TEST_F(DeletionTest, BatchesTakeSingleObjectsFirstThenSubTreesDepthFirst) {
  const DeletionQueue& dq = ps_->GetDQ();
  ptr<IPersistable> chain;
  {
    InPSpace in(ps_);
    ps_->AsyncPermanentlyDeleteSubTree(NewBranch(0)->AsIPersistable());  // transient: ignored
    EXPECT_FALSE(dq.HaveRequests());
    for (const ptr<IPersistable>& p : Loose(25)) ps_->AsyncPermanentlyDeleteObject(p);
    chain = NewChain(5)->AsIPersistable();
    ps_->MakeObjectPersist(chain, true);
    ps_->AsyncPermanentlyDeleteSubTree(chain);
  }
  const std::int64_t before = StoredObjects(store_, ps_);
  EXPECT_EQ(before, 1 + 25 + 5);
  EXPECT_TRUE(store_->GetDosWriter().IsOnDeletionList(ps_));
  EXPECT_EQ(dq.GetObjectsToDelete().size(), 25);

  // 25 single objects fill the first batch; the sub-tree waits for the next.
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  EXPECT_EQ(Deleted(), 25u);
  // Requested by the application, so the root may still be referenced: marking decides it.
  EXPECT_EQ(dq.GetCheckSubTrees().size(), 1);
  EXPECT_EQ(store_->GetNumPersistableObjects(), 1 + 5);
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  EXPECT_EQ(Deleted(), 30u);
  EXPECT_FALSE(store_->GetDosWriter().IsOnDeletionList(ps_));
  EXPECT_FALSE(store_->GetDosWriter().DeleteSomeObjects());
  EXPECT_EQ(store_->GetNumPersistableObjects(), 1);
  {
    InPSpace in(ps_);
    EXPECT_TRUE(IsPermanentlyDeleted(chain));  // a resident copy is never written back
    EXPECT_FALSE(ps_->TryBindObject(OID::FromValue(AsBranch(chain)->GetOid())));
  }

  // 3 single objects and a chain of 100 objects that each represent a sub-tree: the first
  // batch deletes the 3 and 7 of the chain, one per root taken, then 10 per batch.
  {
    InPSpace in(ps_);
    for (const ptr<IPersistable>& p : Loose(3)) ps_->AsyncPermanentlyDeleteObject(p);
    Branch* head = NewChain(100, 0, true);
    ps_->MakeObjectPersist(head->AsIPersistable(), true);
    ps_->AsyncPermanentlyDeleteSubTree(head->AsIPersistable());
  }
  EXPECT_EQ(StoredObjects(store_, ps_), 1 + 3 + 100);
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  EXPECT_EQ(Deleted(), 40u);
  EXPECT_EQ(dq.GetCheckSubTrees().size(), 1);  // the next link, deferred
  EXPECT_EQ(RunAllBatches(store_), 10);
  EXPECT_EQ(Deleted(), 133u);
  EXPECT_FALSE(dq.HaveObjectsToDelete());
  EXPECT_EQ(store_->GetNumPersistableObjects(), 1);

  // An object referenced twice inside the sub-tree is deleted once: it is shared, so after the
  // walk of its owner a marking finds it unreachable.
  {
    InPSpace in(ps_);
    Branch* top = NewBranch(1);
    Branch* shared = NewBranch(2);
    top->a = Ref(shared);
    top->b = Ref(shared);
    SetA(root_, top);
  }
  EXPECT_EQ(StoredObjects(store_, ps_), 3);
  {
    InPSpace in(ps_);
    SetA(root_, nullptr);
  }
  EXPECT_EQ(StoredObjects(store_, ps_), 3);  // requests wait for the deletion phase
  EXPECT_EQ(RunAllBatches(store_), 2);
  EXPECT_EQ(Deleted(), 135u);
  EXPECT_EQ(store_->GetNumPersistableObjects(), 1);
}

TEST_F(DeletionTest, LargeSubTreeGoesInBoundedBatchesWhileAnotherThreadWorks) {
  constexpr std::int64_t kDoomed = 5000;
  constexpr std::int64_t kLive = 50;
  std::vector<OID> doomed;
  OID liveOid;
  {
    InPSpace in(ps_);
    SetA(root_, NewTree(kDoomed));
    Branch* live = NewTree(kLive, 100000);
    SetB(root_, live);
    liveOid = OID::FromValue(live->GetOid());
    doomed = OidsUnder(root_->a.Get());
  }
  ASSERT_EQ(StoredObjects(store_, ps_), 1 + kDoomed + kLive);
  {
    InPSpace in(ps_);
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);

  // Batches run on this thread; between two of them another thread takes the PSpace's lock,
  // binds and changes a live object. It could not if a batch kept the lock.
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // odd: the other thread's turn
  bool done = false;
  int mutations = 0;
  std::thread other([&] {
    for (;;) {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return turn % 2 == 1 || done; });
      if (done) return;
      {
        InPSpace in(ps_);
        Branch* live = AsBranch(ps_->BindObject(liveOid));
        AssignValue<std::int64_t>(live->AsIObject(), live->value, live->value + 1);
        ++mutations;
      }
      ++turn;
      cv.notify_all();
    }
  });
  int batches = 0;
  std::uint64_t deleted = Deleted();
  for (;;) {
    const bool ran = store_->GetDosWriter().DeleteSomeObjects();
    if (!ran) break;
    ++batches;
    EXPECT_LE(Deleted() - deleted, static_cast<std::uint64_t>(DeletionQueue::kMaxBatch));
    deleted = Deleted();
    std::unique_lock<std::mutex> g(m);
    ++turn;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return turn % 2 == 0; }));
  }
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_GE(batches, static_cast<int>(kDoomed / DeletionQueue::kMaxBatch));
  EXPECT_EQ(mutations, batches);
  EXPECT_EQ(Deleted(), static_cast<std::uint64_t>(kDoomed));

  EXPECT_EQ(StoredObjects(store_, ps_), 1 + kLive);
  for (OID oid : doomed) ASSERT_FALSE(Stored(store_, oid));
  Reopen(path_);
  InPSpace in(ps_);
  EXPECT_FALSE(root_->a);
  EXPECT_EQ(OidsUnder(root_->b.Get()).size(), static_cast<std::size_t>(kLive));
  EXPECT_EQ(AsBranch(ps_->BindObject(liveOid))->value, 100000 + mutations);
}

TEST_F(DeletionTest, CrashMidwayResumesFromTheStoredQueue) {
  constexpr std::int64_t kDoomed = 4000;
  std::vector<OID> doomed;
  std::vector<OID> live;
  {
    InPSpace in(ps_);
    Branch* tree = NewTree(kDoomed);
    SetA(root_, tree);
    // A live object that references an object deep inside the doomed tree keeps it, and what
    // it reaches.
    Branch* keeper = NewBranch(7);
    SetB(root_, keeper);
    Branch* deep = AsBranch(AsBranch(AsBranch(tree->b.Get())->a.Get())->b.Get());
    SetA(keeper, deep);
    const std::vector<OID> all = OidsUnder(tree->AsIPersistable());
    const std::vector<OID> kept = OidsUnder(deep->AsIPersistable());
    live = {OID::FromValue(root_->GetOid()), OID::FromValue(keeper->GetOid())};
    live.insert(live.end(), kept.begin(), kept.end());
    for (OID oid : all) {
      if (std::find(kept.begin(), kept.end(), oid) == kept.end()) doomed.push_back(oid);
    }
  }
  const std::int64_t liveCount = static_cast<std::int64_t>(live.size());
  ASSERT_EQ(StoredObjects(store_, ps_), kDoomed + 2);
  {
    InPSpace in(ps_);
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(true);  // the request is now in the stored queue
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  const std::int64_t midway = store_->GetNumPersistableObjects();
  EXPECT_LT(midway, kDoomed + 2);
  EXPECT_GT(midway, liveCount);

  // The file as a crash now leaves it: the last committed batch and its queue record.
  const std::string copy = dir_.File("crash.lss");
  std::filesystem::copy_file(path_, copy);
  Reopen(copy);
  EXPECT_TRUE(store_->GetDosWriter().IsOnDeletionList(ps_));
  EXPECT_EQ(store_->GetNumPersistableObjects(), midway);
  EXPECT_GT(RunAllBatches(store_), 0);
  EXPECT_EQ(store_->GetNumPersistableObjects(), liveCount);
  for (OID oid : doomed) ASSERT_FALSE(Stored(store_, oid));
  for (OID oid : live) ASSERT_TRUE(Stored(store_, oid));
  Reopen(copy);
  InPSpace in(ps_);
  std::vector<OID> now = OidsUnder(root_->AsIPersistable());
  std::sort(now.begin(), now.end());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(now, live);
}

TEST_F(DeletionTest, MovedAndSharedObjectsAreNotDeleted) {
  OID x, y, z, w;
  {
    InPSpace in(ps_);
    Branch* xb = NewBranch(1);
    Branch* yb = NewBranch(2);
    Branch* zb = NewBranch(3);
    xb->a = Ref(yb);
    yb->a = Ref(zb);
    SetA(root_, xb);
    Branch* wb = NewBranch(4);
    SetB(root_, wb);
    x = OID::FromValue(xb->GetOid());
    y = OID::FromValue(yb->GetOid());
    z = OID::FromValue(zb->GetOid());
    w = OID::FromValue(wb->GetOid());
  }
  EXPECT_EQ(StoredObjects(store_, ps_), 5);
  {
    InPSpace in(ps_);
    // y becomes shared with the live w, then x's owner drops x.
    SetA(AsBranch(ps_->BindObject(w)), AsBranch(ps_->BindObject(y)));
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_EQ(store_->GetNumPersistableObjects(), 4);
  EXPECT_FALSE(Stored(store_, x));
  {
    InPSpace in(ps_);
    // Moving w from b to a queues w when b is overwritten, but w stays reachable.
    Branch* wb = AsBranch(ps_->BindObject(w));
    SetA(root_, wb);
    SetB(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  EXPECT_EQ(RunAllBatches(store_), 1);
  EXPECT_EQ(store_->GetNumPersistableObjects(), 4);
  Reopen(path_);
  InPSpace in(ps_);
  Branch* wb = AsBranch(root_->a.Get());
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(OID::FromValue(wb->GetOid()), w);
  EXPECT_EQ(AsBranch(AsBranch(wb->a.Get())->a.Get())->value, 3);
  EXPECT_TRUE(Stored(store_, y));
  EXPECT_TRUE(Stored(store_, z));
}

// A transfer moves the source's stored deletion requests to the destination; the source's
// record must be rewritten without them even when nothing else of the source is pending, or
// after a reopen it deletes an object that now lives in the destination (here a named root).
TEST_F(DeletionTest, ATransferredDeletionRequestLeavesTheSourcesRecord) {
  PSpace* src = store_->OpenPSpace("src", OM_CREATE_NEW);
  PSpace* dst = store_->OpenPSpace("dst", OM_CREATE_NEW);
  OID owner, dropped;
  {
    InPSpace in(src);
    Branch* o = NewBranch(1);
    o->a = Ref(NewBranch(2));
    src->MakeObjectPersist(o->AsIPersistable(), true);
    owner = OID::FromValue(o->GetOid());
    dropped = o->a.GetOid();
  }
  src->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(src);
    SetA(AsBranch(src->BindObject(owner)), nullptr);
  }
  src->WriteDirtyObjectsToLss(false);  // the request is stored in src's deletion queue
  ASSERT_FALSE(src->HaveChangesToWriteToLss());
  {
    InPSpace inDst(dst);
    CSpaceLock lockSrc(src->GetCSpace(), CSLM_WRITE);
    dst->Transfer(*src);
    dst->AddRoot("kept", dst->BindObject(dropped));
  }
  dst->WriteDirtyObjectsToLss(false);
  EXPECT_FALSE(src->HaveChangesToWriteToLss());

  Reopen(path_);
  src = store_->OpenPSpace("src", OM_OPEN_EXISTING);
  dst = store_->OpenPSpace("dst", OM_OPEN_EXISTING);
  RunAllBatches(store_);
  EXPECT_TRUE(Stored(store_, dropped));
  InPSpace in(dst);
  EXPECT_EQ(AsBranch(dst->GetRoot("kept"))->value, 2);
}

TEST_F(DeletionTest, FailedBatchIsUndoneAndAMissingRootIsSkipped) {
  OID top, child;
  {
    InPSpace in(ps_);
    Branch* t = NewTree(3);
    SetA(root_, t);
    top = OID::FromValue(t->GetOid());
    child = OID::FromValue(AsBranch(t->a.Get())->GetOid());
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(true);
  store_->Close();
  store_ = nullptr;
  // A damaged record inside the sub-tree makes its walk fail.
  const std::string good = test::ReadRaw(path_, child.AsSeid());
  test::WriteRaw(path_, child.AsSeid(), "\x01");
  Reopen(path_);
  const std::int64_t before = store_->GetNumPersistableObjects();
  EXPECT_EQ(before, 4);
  EXPECT_ANY_THROW(store_->GetDosWriter().DeleteSomeObjects());
  EXPECT_EQ(store_->GetNumPersistableObjects(), before);
  ASSERT_EQ(ps_->GetDQ().GetSubTreesToDelete().size(), 1);
  EXPECT_EQ(ps_->GetDQ().GetSubTreesToDelete().back(), top);
  {
    InPSpace in(ps_);
    ptr<IPersistable> t = ps_->BindObject(top);
    EXPECT_EQ(GetIObjectFlags(t) & (kObjFlagReachedByDeletionWalk | kObjFlagPermanentlyDeleted),
              0u);
  }
  Reopen(path_);  // the queue record was not changed either
  ASSERT_EQ(ps_->GetDQ().GetSubTreesToDelete().size(), 1);

  // Repaired, the retried batch deletes the whole sub-tree.
  store_->Close();
  store_ = nullptr;
  test::WriteRaw(path_, child.AsSeid(), good);
  Reopen(path_);
  EXPECT_EQ(RunAllBatches(store_), 1);
  EXPECT_EQ(store_->GetNumPersistableObjects(), 1);

  // A queued root whose element is already gone is dropped from the queue.
  {
    InPSpace in(ps_);
    SetA(root_, NewBranch(9));
    top = OID::FromValue(AsBranch(root_->a.Get())->GetOid());
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(true);
  store_->Close();
  store_ = nullptr;
  test::WriteRaw(path_, top.AsSeid(), "<none>");
  Reopen(path_);
  EXPECT_EQ(RunAllBatches(store_), 1);
  EXPECT_FALSE(ps_->GetDQ().HaveObjectsToDelete());
  Reopen(path_);
  EXPECT_FALSE(ps_->GetDQ().HaveObjectsToDelete());
}

// The marks are built in bounded steps across batches while the PSpace changes between them;
// nothing reachable is deleted, nothing dropped is left.
TEST(DeletionChangingTest, ChangesBetweenBatchesKeepReachableAndDeleteDropped) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    TempDir dir;
    test::ChangingWorkload w;
    w.seed = seed;
    if (seed > 2) {
      // Small and busy: many changes land between the marks' steps.
      w.live = 400;
      w.dropped = 200;
      w.markBudget = 4;
      w.changesPerRound = 12;
      w.rounds = 400;
    }
    const test::ChangingResult r = test::RunChangingWorkload(dir.File("s.lss"), w);
    EXPECT_LE(r.maxScansPerBatch, static_cast<std::uint64_t>(w.markBudget));
    // Many batches per cycle: the marks are not rebuilt for every batch.
    EXPECT_GT(r.batches, static_cast<int>(4 * r.cycles));
    EXPECT_GE(r.cycles, 2u);
  }
}

TEST_F(DeletionTest, ObjectMovedBehindTheMarkingIsKept) {
  // The marks advance one object per batch. While they do, y moves from the far end of a chain
  // that is not marked yet into the root, which is: the move must reach the marks before the
  // dropped x's walk, which also leads to y, is decided.
  ps_->GetDQ().TEST_SetMarkBudget(1);
  OID y, w;
  {
    InPSpace in(ps_);
    Branch* chain = NewChain(20);
    Branch* wb = chain;
    while (wb->a) wb = AsBranch(wb->a.Get());
    Branch* yb = NewBranch(7);
    wb->a = Ref(yb);
    Branch* x = NewBranch(8);
    x->a = Ref(yb);
    SetA(root_, x);
    SetB(root_, chain);
    y = OID::FromValue(yb->GetOid());
    w = OID::FromValue(wb->GetOid());
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  // The first batch deletes x (it had one reference) and defers y (shared) to a marking, which
  // the second begins.
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  const LiveObjectSet& marks = ps_->GetDQ().GetLiveObjectSet();
  ASSERT_TRUE(marks.IsActive());
  ASSERT_FALSE(marks.IsComplete());
  EXPECT_TRUE(marks.Contains(OID::FromValue(root_->GetOid())));
  EXPECT_FALSE(marks.Contains(w));
  {
    InPSpace in(ps_);
    SetA(root_, AsBranch(ps_->BindObject(y)));
    SetA(AsBranch(ps_->BindObject(w)), nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  EXPECT_GT(RunAllBatches(store_), 20);
  EXPECT_EQ(StoredObjects(store_, ps_), 1 + 20 + 1);
  EXPECT_TRUE(Stored(store_, y));
  Reopen(path_);
  InPSpace in(ps_);
  EXPECT_EQ(AsBranch(root_->a.Get())->value, 7);
}

TEST_F(DeletionTest, DeferredSubTreeMovedBackToLiveIsDeletedWhenDroppedAgain) {
  // s represents a sub-tree; the walk of a dropped chain fills its batch and defers s (with the
  // walk flag). s is moved to a live owner before its own batch, then dropped through a walk once
  // more, which must not skip it for the flag it kept.
  OID s;
  {
    InPSpace in(ps_);
    Branch* top = NewChain(DeletionQueue::kMinBatch);
    Branch* last = top;
    while (last->a) last = AsBranch(last->a.Get());
    Branch* sub = NewBranch(2, true);
    last->a = Ref(sub);
    SetA(root_, top);
    s = OID::FromValue(sub->GetOid());
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  ASSERT_TRUE(store_->GetDosWriter().DeleteSomeObjects());
  EXPECT_FALSE(ps_->GetDQ().GetSubTreesToDelete().empty());  // s, deferred
  {
    InPSpace in(ps_);
    Branch* holder = NewBranch(3);
    SetB(root_, holder);
    SetA(holder, AsBranch(ps_->BindObject(s)));
  }
  RunAllBatches(store_);
  EXPECT_EQ(StoredObjects(store_, ps_), 3);
  {
    InPSpace in(ps_);
    SetB(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_EQ(StoredObjects(store_, ps_), 1);
  EXPECT_FALSE(Stored(store_, s));
}

TEST(DeletionWriterTest, DroppedReferenceIsDeletedByTheWriterThread) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* store = OpenBranchStore(path, OM_CREATE_NEW, true);
  store->SetDosPeriod(5);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  std::vector<OID> dropped;
  {
    InPSpace in(ps);
    Branch* root = NewBranch(0);
    ps->AddRoot("root", root->AsIPersistable());
    AssignPref(root->AsIObject(), root->a, Ref(NewTree(300, 1)));
    AssignPref(root->AsIObject(), root->b, Ref(NewBranch(1000)));
    dropped = OidsUnder(root->a.Get());
  }
  EXPECT_EQ(store->GetNumPersistableObjects(), 302);
  {
    InPSpace in(ps);
    Branch* root = AsBranch(ps->GetRoot("root"));
    AssignPref(root->AsIObject(), root->a, pref<IPersistable>());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->GetNumPersistableObjects() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(store->GetNumPersistableObjects(), 2);
  store->Close();

  store = OpenBranchStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  EXPECT_FALSE(ps->GetDQ().HaveObjectsToDelete());
  EXPECT_EQ(store->GetNumPersistableObjects(), 2);
  for (OID oid : dropped) EXPECT_FALSE(Stored(store, oid));
  {
    InPSpace in(ps);
    Branch* root = AsBranch(ps->GetRoot("root"));
    EXPECT_FALSE(root->a);
    EXPECT_EQ(AsBranch(root->b.Get())->value, 1000);
  }
  store->Close();
}

}  // namespace
}  // namespace norv
