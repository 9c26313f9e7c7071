// Deletion decided by sharing: a dropped object that only ever had one reference is deleted with
// what it alone reaches, without marking the PSpace; every way of storing a second reference
// keeps the object (and what it reaches) when its first owner drops it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "containers/btree_test_util.h"
#include "deletion/deletion_test_util.h"
#include "writer/object_flags.h"
#include "zoLss/lss.h"

namespace norv {
namespace {

using test::AsBranch;
using test::Branch;
using test::InPSpace;
using test::NewBranch;
using test::OidsUnder;
using test::OpenBranchStore;
using test::Ref;
using test::RunAllBatches;
using test::Stored;
using test::TempDir;

OID OidOf(Branch* b) { return OID::FromValue(b->GetOid()); }

class SharingTest : public test::BranchStoreTest {
 public:
  const DeletionQueue& DQ() { return ps_->GetDQ(); }
};

// Sub-trees hung below a chain of holders, beside a larger live tree, all written and reopened
// (nothing resident). Dropping every sub-tree reads only the dropped objects: no marking cycle.
TEST_F(SharingTest, DroppingObjectsOwnedOnceReadsOnlyWhatIsDeleted) {
  constexpr int kDrops = 30;
  constexpr int kSize = 10;
  {
    InPSpace in(ps_);
    SetB(root_, test::NewTree(3000, 100000));
    Branch* holder = nullptr;
    for (int i = 0; i < kDrops; ++i) {
      Branch* h = NewBranch(i);
      h->a = Ref(test::NewTree(kSize, i * 100));
      h->b = Ref(holder);
      holder = h;
    }
    SetA(root_, holder);
  }
  ps_->WriteDirtyObjectsToLss(false);
  const std::int64_t before = store_->GetNumPersistableObjects();
  Reopen();
  {
    InPSpace in(ps_);
    for (Branch* h = AsBranch(root_->a.Get()); h != nullptr; h = AsBranch(h->b.Get())) {
      SetA(h, nullptr);
    }
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_EQ(store_->GetNumPersistableObjects(), before - kDrops * kSize);
  EXPECT_EQ(Deleted(), static_cast<std::uint64_t>(kDrops * kSize));
  EXPECT_EQ(DQ().GetLiveObjectSet().GetNumCycles(), 0u);
  EXPECT_EQ(DQ().GetLiveObjectSet().GetNumScans(), 0u);
  EXPECT_EQ(DQ().GetNumRootsDecidedUnshared(), static_cast<std::uint64_t>(kDrops));
  // Each deleted object bound once, and each null reference below the leaves not at all.
  EXPECT_LE(DQ().GetNumWalkBinds(), static_cast<std::uint64_t>(kDrops * kSize));
  EXPECT_TRUE(DQ().IsTracking());
  EXPECT_EQ(DQ().GetNumShared(), 0u);
}

// One way of giving an object a second reference from the live part of the PSpace, run under
// the PSpace's lock with `x` persistent and owned by `owner`. It returns what must survive.
struct ShareWay {
  const char* name;
  std::function<void(SharingTest*, PSpace*, Branch* live, Branch* x)> share;
};

class SharingWaysTest : public SharingTest, public ::testing::WithParamInterface<int> {
 public:
  static std::vector<ShareWay> Ways();
  void ShareThenDrop(const ShareWay& way, bool batchFirst);
};

std::vector<ShareWay> SharingWaysTest::Ways() {
  return {
      {"AssignPref", [](SharingTest*, PSpace*, Branch* live,
                        Branch* x) { AssignPref(live->AsIObject(), live->a, Ref(x)); }},
      {"AssignPrefOfAnUnboundReference",
       [](SharingTest*, PSpace*, Branch* live, Branch* x) {
         pref<IPersistable> byOid;
         byOid.SetOid(OidOf(x));
         AssignPref(live->AsIObject(), live->a, byOid);
       }},
      {"NewObjectBuiltAroundIt",
       [](SharingTest*, PSpace*, Branch* live, Branch* x) {
         Branch* t = NewBranch(7);
         t->b = Ref(NewBranch(8));
         AsBranch(t->b.Get())->a = Ref(x);
         AssignPref(live->AsIObject(), live->a, Ref(t));
       }},
      {"NamedRoot",
       [](SharingTest*, PSpace* ps, Branch*, Branch* x) { ps->AddRoot("x", x->AsIPersistable()); }},
      {"MadePersistentWithoutItsReferences",
       [](SharingTest*, PSpace* ps, Branch*, Branch* x) {
         Branch* t = NewBranch(7);
         t->a = Ref(x);
         ps->MakeObjectPersist(GetOid(x->AsIPersistable()).GetLow(), t->AsIPersistable());
         ps->AddRoot("t", t->AsIPersistable());
       }},
      {"WrittenDirectlyAndMarkedDirtyWithTrace",
       [](SharingTest*, PSpace* ps, Branch* live, Branch* x) {
         live->a = Ref(x);
         ps->MarkPersistableAsDirtyWithTrace(live->AsIPersistable());
       }},
      {"BPlusTreeInsert",
       [](SharingTest*, PSpace* ps, Branch*, Branch* x) {
         BPlusTree* t = test::NewTree<std::int64_t, prefbase>(ps, false, "tree");
         for (std::int64_t k = 0; k < 300; ++k) ASSERT_TRUE(t->Insert(&k, nullptr, false));
         const std::int64_t k = 150;
         pref<IPersistable> r = Ref(x);
         ASSERT_FALSE(t->Insert(&k, &r, true));
       }},
      {"BPlusTreeWrittenThroughAPointerThenSplit",
       [](SharingTest*, PSpace* ps, Branch*, Branch* x) {
         BPlusTree* t = test::NewTree<std::int64_t, prefbase>(ps, false, "tree");
         for (std::int64_t k = 0; k < 100; k += 1) ASSERT_TRUE(t->Insert(&k, nullptr, false));
         ps->WriteDirtyObjectsToLss(false);
         const std::int64_t k99 = 99;
         static_cast<prefbase*>((*t)[&k99])->Set(x->AsIPersistable());
         // The leaf splits before it is written: the entry moves to the new leaf.
         const std::int64_t more = 1000;
         ASSERT_TRUE(t->Insert(&more, nullptr, false));
       }},
      {"MovedAfterItsOwnerDroppedIt",
       [](SharingTest* test, PSpace*, Branch* live, Branch* x) {
         Branch* owner = AsBranch(test->root_->a.Get());
         test->SetA(owner, nullptr);
         test->SetA(live, x);
       }},
      {"ExplicitSubTreeRequestOfAReferencedObject",
       [](SharingTest*, PSpace* ps, Branch* live, Branch* x) {
         AssignPref(live->AsIObject(), live->a, Ref(x));
         ps->AsyncPermanentlyDeleteSubTree(x->AsIPersistable());
       }},
  };
}

// root.a = owner -> x -> child; root.b = live. After the second reference, the owner drops x
// (unless the way did): x and child stay, and after a reopen they still bind. With
// `batchFirst`, a deletion batch is the first to take the drop, before any write of the PSpace:
// the batch must know of the second reference all the same (one stored through a pointer and
// marked with trace is known only once it is traced).
TEST_P(SharingWaysTest, ASecondReferenceKeepsTheObjectWhenItsOwnerDropsIt) {
  const ShareWay way = Ways()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(way.name);
  ShareThenDrop(way, false);
}

TEST_P(SharingWaysTest, ASecondReferenceKeepsTheObjectWhenABatchTakesTheDropBeforeAWrite) {
  const ShareWay way = Ways()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(way.name);
  ShareThenDrop(way, true);
}

void SharingWaysTest::ShareThenDrop(const ShareWay& way, bool batchFirst) {
  OID x, child;
  {
    InPSpace in(ps_);
    Branch* owner = NewBranch(1);
    Branch* xb = NewBranch(2);
    xb->a = Ref(NewBranch(3));
    owner->a = Ref(xb);
    owner->b = Ref(NewBranch(9));
    SetA(root_, owner);
    SetB(root_, NewBranch(4));
    x = OidOf(xb);
    child = OidOf(AsBranch(xb->a.Get()));
  }
  ps_->WriteDirtyObjectsToLss(false);
  if (batchFirst) {
    // Another drop, written and not deleted yet, puts the PSpace on the deletion list.
    {
      InPSpace in(ps_);
      SetB(AsBranch(root_->a.Get()), nullptr);
    }
    ps_->WriteDirtyObjectsToLss(false);
  }
  {
    InPSpace in(ps_);
    Branch* xb = AsBranch(ps_->BindObject(x));
    way.share(this, ps_, AsBranch(root_->b.Get()), xb);
    if (Branch* owner = AsBranch(root_->a.Get())) SetA(owner, nullptr);
  }
  if (batchFirst) RunAllBatches(store_);
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_TRUE(Stored(store_, x));
  EXPECT_TRUE(Stored(store_, child));
  Reopen();
  RunAllBatches(store_);
  InPSpace in(ps_);
  ASSERT_NE(ps_->TryBindObject(x), nullptr);
  EXPECT_EQ(AsBranch(AsBranch(ps_->BindObject(x))->a.Get())->value, 3);
}

INSTANTIATE_TEST_SUITE_P(All, SharingWaysTest,
                         ::testing::Range(0, static_cast<int>(SharingWaysTest::Ways().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(
                               SharingWaysTest::Ways()[static_cast<std::size_t>(info.param)].name);
                         });

// A child moved out of a dropped sub-tree (after the drop, from a reference kept in a local)
// stays while the rest of the sub-tree goes; a reference cycle inside a dropped sub-tree does
// not keep it.
TEST_F(SharingTest, MovedChildStaysAndACycleGoes) {
  OID top, moved, loopA, loopB;
  {
    InPSpace in(ps_);
    Branch* t = NewBranch(1);
    t->a = Ref(NewBranch(2));
    t->b = Ref(NewBranch(3));
    SetA(root_, t);
    Branch* la = NewBranch(10);
    Branch* lb = NewBranch(11);
    la->a = Ref(lb);
    lb->a = Ref(la);
    SetB(root_, la);
    top = OidOf(t);
    moved = OidOf(AsBranch(t->b.Get()));
    loopA = OidOf(la);
    loopB = OidOf(lb);
  }
  ps_->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(ps_);
    Branch* m = AsBranch(AsBranch(root_->a.Get())->b.Get());
    SetA(root_, nullptr);
    SetB(root_, m);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_FALSE(Stored(store_, top));
  EXPECT_TRUE(Stored(store_, moved));
  EXPECT_FALSE(Stored(store_, loopA));
  EXPECT_FALSE(Stored(store_, loopB));
  EXPECT_GE(DQ().GetLiveObjectSet().GetNumCycles(), 1u);  // the cycle's objects are shared
  EXPECT_EQ(store_->GetNumPersistableObjects(), 2);       // root and the moved child
}

// Sharing goes into the queue record of the very transaction that stores the reference, also
// when the writer's trace of an object finds it; the set survives a reopen, a deleted object
// leaves it, and a queue record written before sharing was kept opens untracked: marking then
// decides, rightly.
TEST_F(SharingTest, SharingIsStoredAndAnOldQueueRecordIsUntracked) {
  auto storedShared = [&] {
    DeletionQueue stored(false, DeletionQueueOwner{ps_, ps_->GetRot(), ps_->GetHost(), {}, {}});
    stored.ReadFromLss(store_->GetLss(), ps_->GetRoots().GetDeletionQueueOid());
    return stored.GetNumShared();
  };
  {
    InPSpace in(ps_);
    Branch* traced = NewBranch(30);
    SetA(root_, traced);
    SetB(traced, NewBranch(31));
  }
  ps_->WriteDirtyObjectsToLss(false);
  EXPECT_EQ(storedShared(), 0u);
  {
    InPSpace in(ps_);
    Branch* traced = AsBranch(root_->a.Get());
    traced->a = traced->b;  // written directly, then traced at the write
    ps_->MarkPersistableAsDirtyWithTrace(traced->AsIPersistable());
  }
  ps_->WriteDirtyObjectsToLss(false);
  EXPECT_EQ(storedShared(), 1u);
  {
    InPSpace in(ps_);
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_EQ(storedShared(), 0u);

  OID x;
  {
    InPSpace in(ps_);
    Branch* owner = NewBranch(1);
    owner->a = Ref(NewBranch(2));
    SetA(root_, owner);
    x = OidOf(AsBranch(owner->a.Get()));
    SetB(root_, AsBranch(owner->a.Get()));  // x shared by owner and root
  }
  ps_->WriteDirtyObjectsToLss(false);
  Reopen();
  EXPECT_EQ(DQ().GetNumShared(), 1u);
  {
    InPSpace in(ps_);
    SetA(AsBranch(root_->a.Get()), nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_TRUE(Stored(store_, x));
  {
    InPSpace in(ps_);
    SetB(root_, nullptr);  // now its last reference
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_FALSE(Stored(store_, x));
  EXPECT_EQ(DQ().GetNumShared(), 0u);

  // The queue record as an older library wrote it: schema 1, nothing queued.
  OID y;
  {
    InPSpace in(ps_);
    Branch* owner = NewBranch(5);
    owner->a = Ref(NewBranch(6));
    SetA(root_, owner);
    y = OidOf(AsBranch(owner->a.Get()));
  }
  ps_->WriteDirtyObjectsToLss(false);
  const OID queue = ps_->GetRoots().GetDeletionQueueOid();
  {
    ILssTransaction* txn = store_->GetLss()->OpenTransaction();
    ICloseableOutputStream* s = txn->WriteSerialElement(queue.AsSeid());
    const std::uint8_t old[] = {1, 0, 0};
    s->WriteStream(old, sizeof old);
    s->Close();
    txn->Close();
  }
  Reopen();
  EXPECT_FALSE(DQ().IsTracking());
  {
    InPSpace in(ps_);
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_FALSE(Stored(store_, y));
  EXPECT_GE(DQ().GetLiveObjectSet().GetNumCycles(), 1u);
  Reopen();
  EXPECT_FALSE(DQ().IsTracking());  // stays so: nothing is known of its past
}

// Clearing a small B+ tree beside a large one reads the small tree's nodes only.
TEST_F(SharingTest, ClearingASmallBPlusTreeLeavesTheLargeOneUnread) {
  {
    InPSpace in(ps_);
    BPlusTree* big = test::NewTree<std::int64_t, std::int64_t>(ps_, false, "big");
    BPlusTree* small = test::NewTree<std::int64_t, std::int64_t>(ps_, false, "small");
    for (std::int64_t k = 0; k < 20000; ++k) ASSERT_TRUE(big->Insert(&k, &k, false));
    for (std::int64_t k = 0; k < 300; ++k) ASSERT_TRUE(small->Insert(&k, &k, false));
  }
  ps_->WriteDirtyObjectsToLss(false);
  const std::int64_t before = store_->GetNumPersistableObjects();
  Reopen();
  {
    InPSpace in(ps_);
    static_cast<BPlusTree*>(ps_->GetRoot("small").object())->clear();
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  const std::uint64_t deleted = Deleted();
  EXPECT_GE(deleted, 4u);  // a root and at least three leaves
  EXPECT_EQ(store_->GetNumPersistableObjects(), before - static_cast<std::int64_t>(deleted));
  EXPECT_EQ(DQ().GetLiveObjectSet().GetNumScans(), 0u);
  // A node is bound when its parent's walk defers it, and again as a root of its own.
  EXPECT_LE(DQ().GetNumWalkBinds(), 2 * deleted);
  InPSpace in(ps_);
  auto* big = static_cast<BPlusTree*>(ps_->GetRoot("big").object());
  EXPECT_EQ(big->size(), 20000u);
  EXPECT_NO_THROW(big->Validate());
}

// Past its bound the set is dropped and the PSpace is untracked: still right, by marking.
TEST_F(SharingTest, ASetPastItsBoundLeavesThePSpaceUntracked) {
  ps_->GetDQ().TEST_SetMaxShared(4);
  std::vector<OID> kept;
  {
    InPSpace in(ps_);
    Branch* owner = NewBranch(1);
    Branch* other = NewBranch(2);
    SetA(root_, owner);
    SetB(root_, other);
    Branch* prev = owner;
    for (int i = 0; i < 6; ++i) {
      Branch* n = NewBranch(10 + i);
      SetA(prev, n);
      prev = n;
    }
    // Every chain node also referenced from `other`'s chain: six shared objects.
    Branch* o = other;
    for (Branch* n = AsBranch(owner->a.Get()); n != nullptr; n = AsBranch(n->a.Get())) {
      Branch* hop = NewBranch(20);
      SetA(o, hop);
      SetB(hop, n);
      kept.push_back(OidOf(n));
      o = hop;
    }
  }
  EXPECT_FALSE(DQ().IsTracking());
  ps_->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(ps_);
    SetA(root_, nullptr);
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  for (OID oid : kept) EXPECT_TRUE(Stored(store_, oid));
  Reopen();
  EXPECT_FALSE(DQ().IsTracking());
}

}  // namespace
}  // namespace norv
