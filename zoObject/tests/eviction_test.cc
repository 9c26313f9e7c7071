#include <gtest/gtest.h>

#include "cspace_internal.h"
#include "test_objects.h"
#include "zoObject/cspace.h"
#include "zoUtils/norv_system_exception.h"

namespace norv::test {
namespace {

xvector<ptr<IPersistable>> gCollected;
void RecordCollected(ptr<IPersistable> p) { gCollected.push_back(p); }

// A root holding persistent references to loaded objects, as a store's object graph does.
class EvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHook_ = SetPersistableCollectHook(&RecordCollected);
    gCollected.clear();
    root_ = Node::In(cs());
    AddGcRoot(cs(), root_->obj());
  }
  void TearDown() override { SetPersistableCollectHook(previousHook_); }

  CSpace* cs() { return space_.cs(); }
  // A persistent object of `bytes`, referenced by the root through a pref.
  Node* Loaded(uint64_t oid, int64_t bytes) {
    Node* n = Node::In(cs(), oid);
    SetEvictableObjectSizeInBytes(n->obj(), bytes);
    root_->AddPref(n);
    return n;
  }
  // Every cached pointer held by a live node points to a live node.
  void ExpectNoDanglingCachedPointers() {
    for (const void* p : Nodes().live) {
      const Node* n = static_cast<const Node*>(p);
      for (const TestPref& r : n->prefs) {
        if (r.cached) {
          EXPECT_TRUE(Nodes().IsLive(r.cached.object()));
        }
      }
    }
  }

  SpaceFixture space_;
  Node* root_ = nullptr;
  PersistableCollectHook previousHook_ = nullptr;
};

TEST_F(EvictionTest, UnlimitedBudgetEvictsNothing) {
  Node* a = Loaded(1, 1000);
  SynchronousGc(cs());
  SynchronousGc(cs());
  EXPECT_TRUE(Nodes().IsLive(a));
  EXPECT_TRUE(root_->prefs[0].cached);
  EXPECT_EQ(GetEvictableBytes(cs()), 1000);
}

TEST_F(EvictionTest, DirtyAndTouchedTargetsStayCleanUntouchedOnesGo) {
  SetMemoryBudgetInBytes(cs(), 0);
  Node* clean = Loaded(1, 10);
  Node* dirty = Loaded(2, 10);
  Node* touched = Loaded(3, 10);
  dirty->SetDirty();
  SetTouched(touched->obj());

  SynchronousGc(cs());
  EXPECT_FALSE(Nodes().IsLive(clean));
  EXPECT_FALSE(root_->prefs[0].cached);
  EXPECT_EQ(root_->prefs[0].oid, 1u);  // the OID stays: the next dereference reloads
  ASSERT_EQ(gCollected.size(), 1u);
  EXPECT_EQ(gCollected[0].object(), clean);
  EXPECT_TRUE(Nodes().IsLive(dirty) && Nodes().IsLive(touched));
  EXPECT_EQ(GetEvictableBytes(cs()), 20);

  // The touched bit lasts one collection.
  SynchronousGc(cs());
  EXPECT_FALSE(Nodes().IsLive(touched));
  EXPECT_TRUE(Nodes().IsLive(dirty));
  ExpectNoDanglingCachedPointers();
}

TEST_F(EvictionTest, BudgetEvictsOnlyWhatItMust) {
  Loaded(1, 100);
  Loaded(2, 100);
  Loaded(3, 100);
  Loaded(4, 100);
  SetMemoryBudgetInBytes(cs(), 250);
  SynchronousGc(cs());
  EXPECT_EQ(gCollected.size(), 2u);
  EXPECT_EQ(GetEvictableBytes(cs()), 200);
  EXPECT_EQ(GetNumObjects(cs()), 3u);
  ExpectNoDanglingCachedPointers();
}

// A collection evicts down to seven eighths of the budget, not to the budget itself: a space
// that stopped at its budget went over it again with the next object loaded, and a walk over
// more than the budget then collected once for every few objects it loaded.
TEST_F(EvictionTest, BudgetEvictsDownToSevenEighthsOfIt) {
  for (uint64_t oid = 1; oid <= 10; ++oid) Loaded(oid, 100);
  SetMemoryBudgetInBytes(cs(), 800);
  SynchronousGc(cs());
  EXPECT_EQ(gCollected.size(), 3u);
  EXPECT_EQ(GetEvictableBytes(cs()), 700);
  // Loading up to the budget again stays within it.
  Loaded(11, 100);
  EXPECT_LE(GetEvictableBytes(cs()), GetMemoryBudgetInBytes(cs()));
  ExpectNoDanglingCachedPointers();
}

TEST_F(EvictionTest, EveryReferenceToAnEvictedTargetIsCleared) {
  SetMemoryBudgetInBytes(cs(), 0);
  Node* target = Node::In(cs(), 9);
  SetEvictableObjectSizeInBytes(target->obj(), 10);
  Node* holder = Node::In(cs());
  root_->refs.push_back(holder);
  root_->AddPref(target);
  holder->AddPref(target);
  holder->AddPref(target);
  SynchronousGc(cs());
  EXPECT_FALSE(Nodes().IsLive(target));
  EXPECT_FALSE(root_->prefs[0].cached);
  EXPECT_FALSE(holder->prefs[0].cached);
  EXPECT_FALSE(holder->prefs[1].cached);
  ExpectNoDanglingCachedPointers();
}

TEST_F(EvictionTest, TargetAlsoHeldByAnOrdinaryReferenceSurvives) {
  SetMemoryBudgetInBytes(cs(), 0);
  Node* target = Node::In(cs(), 5);
  SetEvictableObjectSizeInBytes(target->obj(), 10);
  Node* strong = Node::In(cs());
  strong->refs.push_back(target);
  Node* weak = Node::In(cs());
  weak->AddPref(target);
  // The pref is reached before the ordinary reference, and after it.
  root_->refs.push_back(weak);
  root_->refs.push_back(strong);
  root_->AddPref(target);
  SynchronousGc(cs());
  EXPECT_TRUE(Nodes().IsLive(target));
  EXPECT_TRUE(gCollected.empty());
  // The root's pref, met first, decided the eviction; the decision holds for the pref met
  // after the ordinary reference kept the target.
  EXPECT_FALSE(root_->prefs[0].cached);
  EXPECT_FALSE(weak->prefs[0].cached);
  ExpectNoDanglingCachedPointers();
}

// Epochs start again at 1 after the highest. The collection that starts them again clears every
// object's collector word: a mark or an eviction decision left from the previous round's epoch
// 1 does not hold in the new epoch 1.
TEST_F(EvictionTest, MarksAndDecisionsOfAnEarlierRoundDoNotHoldWhenEpochsStartAgain) {
  SetMemoryBudgetInBytes(cs(), 0);
  Node* wasRooted = Node::In(cs());
  AddGcRoot(cs(), wasRooted->obj());
  Node* wasDirty = Loaded(1, 10);
  wasDirty->SetDirty();
  SynchronousGc(cs());
  ASSERT_EQ(cs()->epoch_, 1u);
  ASSERT_TRUE(Nodes().IsLive(wasRooted) && Nodes().IsLive(wasDirty));

  RemoveGcRoot(cs(), wasRooted->obj());
  wasDirty->sys.flags.fetch_and(~kObjFlagPersistableDirty);
  cs()->epoch_ = kGcEpochLimit - 1;
  SynchronousGc(cs());
  ASSERT_EQ(cs()->epoch_, 1u);
  EXPECT_FALSE(Nodes().IsLive(wasRooted));
  EXPECT_FALSE(Nodes().IsLive(wasDirty));
  EXPECT_FALSE(root_->prefs[0].cached);
  EXPECT_TRUE(Nodes().IsLive(root_));
  ExpectNoDanglingCachedPointers();
}

TEST_F(EvictionTest, PrefsToUnregisteredOrForeignObjectsAreLeftAlone) {
  SetMemoryBudgetInBytes(cs(), 0);
  SpaceFixture other;
  Node* foreign = Node::In(other.cs(), 3);
  root_->AddPref(foreign);
  SynchronousGc(cs());
  EXPECT_TRUE(root_->prefs[0].cached);
  EXPECT_TRUE(Nodes().IsLive(foreign));
  root_->prefs.clear();
}

TEST_F(EvictionTest, GoingOverBudgetRequestsACollection) {
  SetMilliSecsPerGc(cs(), 0);
  SetMemoryBudgetInBytes(cs(), 50);
  Node* n = Loaded(1, 40);
  (void)n;
  Loaded(2, 40);                             // crosses the budget
  EXPECT_TRUE(WaitForGarbageCollect(cs()));  // returns at once: a collection was requested
}

// A batch changes its space's total once, at Flush, by the sum of its objects' changes (a size
// set again counts once); an object of another space is counted at once in its own space; and
// the flush that crosses the budget requests a collection as a single report would.
TEST_F(EvictionTest, ABatchOfSizesCountsOnceAtFlushAndOtherSpacesAtOnce) {
  SetMilliSecsPerGc(cs(), 0);
  SetMemoryBudgetInBytes(cs(), 100);
  Node* a = Loaded(1, 10);
  Node* b = Loaded(2, 10);
  SpaceFixture other;
  Node* stranger = Node::In(other.cs(), 3);
  {
    EvictableSizeBatch batch(cs());
    batch.Set(a->obj(), 30);
    batch.Set(b->obj(), 50);
    batch.Set(b->obj(), 70);
    batch.Set(stranger->obj(), 25);
    EXPECT_EQ(GetEvictableBytes(cs()), 20);
    EXPECT_EQ(GetEvictableBytes(other.cs()), 25);
    EXPECT_THROW(batch.Set(a->obj(), -1), NorvSystemException);
    EXPECT_THROW(batch.Set(nullptr, 1), NorvSystemException);
  }  // flushed: 20 -> 100 crosses nothing yet (the budget is not exceeded)
  EXPECT_EQ(GetEvictableBytes(cs()), 100);
  {
    EvictableSizeBatch batch(cs());
    batch.Set(a->obj(), 31);
    batch.Flush();
    EXPECT_EQ(GetEvictableBytes(cs()), 101);
  }
  EXPECT_TRUE(WaitForGarbageCollect(cs()));  // the flush crossed the budget
  EXPECT_THROW(EvictableSizeBatch(nullptr), NorvSystemException);
}

}  // namespace
}  // namespace norv::test
