// BPlusTree: splits, bounds and iteration, erasure with borrowing and merging, checked against
// std::map / std::set models with integer, string and composite keys; stored trees reopened and
// evicted; dropped nodes deleted; damaged node records refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "containers/btree_big_tree.h"
#include "containers/btree_test_util.h"
#include "deletion/deletion_test_util.h"
#include "identity/oid_serialisation.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {
namespace {

using test::As;
using test::ExpectMatches;
using test::InPSpace;
using test::Make;
using test::NewTree;
using test::Point;
using test::RandomSteps;

class BTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BPlusTree::RegisterClasses();
    path_ = dir_.File("bt.lss");
    store_ = test::OpenStore(path_, OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("bt", OM_CREATE_NEW);
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Close();
  }
  // Writes, closes and reopens the store; returns the tree stored as root "tree".
  BPlusTree* Reopen() {
    ps_->WriteDirtyObjectsToLss(false);
    store_->Close();
    store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
    ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
    InPSpace in(ps_);
    return static_cast<BPlusTree*>(ps_->GetRoot("tree").object());
  }
  void Close() {
    store_->Close();
    store_ = nullptr;
  }

  test::TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
};

std::int64_t I(const void* v) { return As<std::int64_t>(v); }

TEST_F(BTreeTest, SplitsFillLeavesAndRaiseTheRoot) {
  InPSpace in(ps_);
  BPlusTree* t = NewTree<std::int64_t, std::int64_t>(ps_, false, nullptr);
  EXPECT_EQ(t->GetHeight(), -1);
  EXPECT_EQ(t->GetNumNodes(), 0);
  EXPECT_TRUE(t->begin() == BPlusTree::Iterator());
  for (std::int64_t k = 0; k < 100; ++k) {
    const std::int64_t key = 2 * k;
    ASSERT_TRUE(t->Insert(&key, &k, false));
  }
  EXPECT_EQ(t->GetHeight(), 0);
  EXPECT_EQ(t->GetNumNodes(), 1);
  EXPECT_EQ(t->begin().leaf()->count, 100);
  // Position 50 of a full leaf: the new key starts the right leaf and becomes the separator.
  const std::int64_t mid = 99;
  ASSERT_TRUE(t->Insert(&mid, &mid, false));
  EXPECT_EQ(t->GetHeight(), 1);
  EXPECT_EQ(t->GetNumNodes(), 3);
  LeafNode* left = t->begin().leaf();
  LeafNode* right = left->next.Get();
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->count, 50);
  EXPECT_EQ(right->count, 51);
  EXPECT_EQ(I(right->Key(0)), 99);
  EXPECT_TRUE(t->find(&mid) == BPlusTree::Iterator(right, 0));
  EXPECT_NO_THROW(t->Validate());

  // Bounds past the end of a leaf that is not the last give the next leaf's first entry.
  const std::int64_t between = 98;
  const std::int64_t up = 97;
  EXPECT_TRUE(t->upper_bound(&between) == BPlusTree::Iterator(right, 0));
  EXPECT_TRUE(t->lower_bound(&up) == BPlusTree::Iterator(left, 49));
  const std::int64_t beyond = 1000;
  EXPECT_TRUE(t->lower_bound(&beyond) == t->end());
  // prev() from begin() stays at (first leaf, -1).
  BPlusTree::Iterator b = t->begin();
  b.prev();
  EXPECT_TRUE(b == BPlusTree::Iterator(left, -1));
  b.prev();
  EXPECT_TRUE(b == BPlusTree::Iterator(left, -1));
}

TEST_F(BTreeTest, InsertReplaceAndOperatorIndex) {
  InPSpace in(ps_);
  BPlusTree* t = NewTree<xstring, xstring>(ps_, false, nullptr);
  const xstring k = "key", a = "a", b = "b";
  EXPECT_TRUE(t->Insert(&k, &a, false));
  EXPECT_FALSE(t->Insert(&k, &b, false));
  EXPECT_EQ(As<xstring>(t->rFind(&k)), "a");
  EXPECT_FALSE(t->Insert(&k, &b, true));
  EXPECT_EQ(As<xstring>(t->rFind(&k)), "b");

  // insert(e) of an existing key keeps the entry.
  std::vector<std::uint8_t> e(
      static_cast<std::size_t>(t->GetCalculatedBTreeTypeInfo().keyAndPayloadSize));
  new (e.data()) xstring(k);
  new (e.data() + t->GetPayloadOffset()) xstring("c");
  auto [pos, inserted] = t->insert(e.data());
  EXPECT_FALSE(inserted);
  EXPECT_EQ(As<xstring>(pos.payload()), "b");
  static_cast<xstring*>(static_cast<void*>(e.data()))->~xstring();
  static_cast<xstring*>(static_cast<void*>(e.data() + t->GetPayloadOffset()))->~xstring();

  // operator[] creates a default payload.
  const xstring other = "other";
  auto* p = static_cast<xstring*>((*t)[&other]);
  EXPECT_TRUE(p->empty());
  *p = "set";
  EXPECT_EQ(As<xstring>(t->rFind(&other)), "set");
  EXPECT_EQ(t->count(&other), 1);
  const xstring absent = "absent";
  EXPECT_EQ(t->rFind(&absent), nullptr);
  BPlusTree::wFindRet ret;
  t->wFind(ret, &absent, false);
  EXPECT_FALSE(ret.inserted);
  EXPECT_EQ(ret.payload, nullptr);
  EXPECT_EQ(t->size(), 2);

  StringStream os;
  t->Write(os);
  EXPECT_EQ(os.str(), "\n{\n    \"key\" : \"b\"\n    \"other\" : \"set\"\n}");
}

TEST_F(BTreeTest, EraseBorrowsFromTheFullerSiblingAndMergesIntoTheLeft) {
  InPSpace in(ps_);
  BPlusTree* t = NewTree<std::int64_t, std::int64_t>(ps_, true, nullptr);
  auto leafCounts = [&] {
    std::vector<std::int64_t> counts;
    for (LeafNode* l = t->begin().leaf(); l != nullptr; l = l->next.Get())
      counts.push_back(l->count);
    return counts;
  };
  auto ins = [&](std::int64_t k) { ASSERT_TRUE(t->Insert(&k)); };
  auto del = [&](std::int64_t k) { ASSERT_EQ(t->erase(&k), 1u); };
  // Keys 0, 10, ..., 1500 give leaves of 50, 50 and 51 under one root.
  for (std::int64_t k = 0; k <= 150; ++k) ins(10 * k);
  ASSERT_EQ(leafCounts(), (std::vector<std::int64_t>{50, 50, 51}));
  for (std::int64_t k = 1; k <= 11; ++k) {
    if (k != 10) ins(k);
  }
  for (std::int64_t k = 1001; k <= 1009; ++k) ins(k);
  ASSERT_EQ(leafCounts(), (std::vector<std::int64_t>{60, 50, 60}));
  // 49 entries between neighbours of 60 and 60: entries come from the right one (54 / 55).
  del(500);
  EXPECT_EQ(leafCounts(), (std::vector<std::int64_t>{60, 54, 55}));
  ASSERT_NO_THROW(t->Validate());
  // Between neighbours of 50: the leaf merges into its left sibling; the root loses a separator.
  for (std::int64_t k = 1; k <= 11; ++k) {
    if (k != 10) del(k);
  }
  for (std::int64_t k = 1005; k <= 1009; ++k) del(k);
  for (std::int64_t k = 510; k <= 540; k += 10) del(k);
  ASSERT_EQ(leafCounts(), (std::vector<std::int64_t>{50, 50, 50}));
  del(550);
  EXPECT_EQ(leafCounts(), (std::vector<std::int64_t>{99, 50}));
  ASSERT_NO_THROW(t->Validate());
  EXPECT_EQ(t->GetNumNodes(), 3);
  // The leftmost leaf takes its right sibling in; the root collapses to that leaf.
  for (std::int64_t k = 0; k < 49; ++k) del(10 * k);
  ASSERT_EQ(leafCounts(), (std::vector<std::int64_t>{50, 50}));
  del(490);
  EXPECT_EQ(leafCounts(), (std::vector<std::int64_t>{99}));
  EXPECT_EQ(t->GetHeight(), 0);
  ASSERT_NO_THROW(t->Validate());

  // Erasing everything keeps one empty root leaf; clear() removes it.
  while (!t->empty()) del(I(t->begin().key()));
  EXPECT_EQ(t->GetHeight(), 0);
  EXPECT_EQ(t->GetNumNodes(), 1);
  EXPECT_TRUE(t->begin() == t->end());
  const std::int64_t gone = 7;
  EXPECT_EQ(t->erase(&gone), 0u);
  t->clear();
  EXPECT_EQ(t->GetHeight(), -1);
  EXPECT_TRUE(t->begin() == BPlusTree::Iterator());
  EXPECT_NO_THROW(t->Validate());
  RemoveGcRoot(ps_->GetCSpace(), t->AsIObject());
}

// Key and payload arguments that lie in the tree itself (another entry's payload) are inserted
// with the values they had at the call, also when the insertion shifts or splits their leaf.
TEST_F(BTreeTest, InsertCopiesArgumentsThatLieInTheTree) {
  InPSpace in(ps_);
  std::mt19937_64 rng(31);
  BPlusTree* t = NewTree<std::int64_t, xstring>(ps_, false, nullptr);
  std::map<std::int64_t, xstring> model;
  const std::int64_t range = 20000;
  for (std::int64_t s = 0; s < 4000; ++s) {
    const std::int64_t to = static_cast<std::int64_t>(rng() % range);
    const auto from = model.empty() ? model.end() : model.lower_bound(to / 2);
    const xstring fresh = Make<xstring>(s);
    const void* arg = from == model.end() ? &fresh
                      : s % 2 == 0        ? t->rFind(&from->first)
                                          : t->find(&from->first).payload();
    const xstring value = arg == &fresh ? fresh : from->second;
    const bool isNew = model.count(to) == 0;
    ASSERT_EQ(t->Insert(&to, arg, s % 3 == 0), isNew);
    if (isNew || s % 3 == 0) model[to] = value;
    ASSERT_EQ(As<xstring>(t->rFind(&to)), model[to]) << "step " << s;
  }
  ExpectMatches(*t, model, rng, range);
  RemoveGcRoot(ps_->GetCSpace(), t->AsIObject());

  // Keys that are payloads of a map of integers.
  BPlusTree* ints = NewTree<std::int64_t, std::int64_t>(ps_, false, nullptr);
  std::map<std::int64_t, std::int64_t> intModel;
  for (std::int64_t k = 0; k < 200; k += 2) {
    const std::int64_t v = 1 + (k * 37) % 199;  // odd: not a key yet
    ASSERT_TRUE(ints->Insert(&k, &v, false));
    intModel[k] = v;
  }
  for (std::int64_t k = 0; k < 200; k += 2) {
    const void* kv = ints->rFind(&k);
    intModel.emplace(I(kv), I(kv));
    ints->Insert(kv, kv, false);
  }
  ExpectMatches(*ints, intModel, rng, 200);
  RemoveGcRoot(ps_->GetCSpace(), ints->AsIObject());
}

// Payloads that reference objects: a transient object stored into a payload through the pointer
// that operator[], wFind or an iterator gives becomes persistent as one stored through Insert
// does (with what it references), also when a later change moves the entry to another leaf
// before the write.
TEST_F(BTreeTest, ObjectsStoredThroughPayloadPointersBecomePersistent) {
  using test::NewNode;
  using test::Node;
  auto ref = [](void* payload) -> prefbase& { return *static_cast<prefbase*>(payload); };
  {
    InPSpace in(ps_);
    BPlusTree* t = NewTree<std::int64_t, prefbase>(ps_, false, "tree");
    // Keys 0, 10, ..., 1500: leaves of 50, 50 and 51 entries.
    for (std::int64_t k = 0; k <= 1500; k += 10) ASSERT_TRUE(t->Insert(&k, nullptr, false));
    const std::int64_t k0 = 0, k5 = 5, k20 = 20, k30 = 30, k40 = 40;
    prefbase viaInsert;
    viaInsert.Set(NewNode(1000)->AsIPersistable());
    ASSERT_FALSE(t->Insert(&k0, &viaInsert, true));
    ref((*t)[&k5]).Set(NewNode(1005)->AsIPersistable());   // a new entry
    ref((*t)[&k20]).Set(NewNode(1020)->AsIPersistable());  // an existing one
    BPlusTree::Iterator it = t->find(&k30);
    ref(static_cast<std::uint8_t*>(it.deref()) + t->GetPayloadOffset())
        .Set(NewNode(1030)->AsIPersistable());
    BPlusTree::wFindRet ret;
    t->wFind(ret, &k40, false);
    ref(ret.payload).Set(NewNode(1040)->AsIPersistable());
  }
  ps_->WriteDirtyObjectsToLss(false);
  {
    // Leaves of 51 (with key 5), 50 and 51 entries. Entries set through operator[] in the
    // middle leaf, which then gives one to the right leaf (52 entries beside 49) and merges into
    // the left one (49 beside 50 and 50): both go to leaves not changed through a pointer.
    InPSpace in(ps_);
    BPlusTree* t = static_cast<BPlusTree*>(ps_->GetRoot("tree").object());
    const std::int64_t k505 = 505, k515 = 515, k980 = 980, k990 = 990, k1000 = 1000, k0 = 0;
    ASSERT_TRUE(t->Insert(&k505, nullptr, false));
    ASSERT_TRUE(t->Insert(&k515, nullptr, false));
    ref((*t)[&k990]).Set(NewNode(1990)->AsIPersistable());
    ref((*t)[&k980]).Set(NewNode(1980)->AsIPersistable());
    for (std::int64_t k = 1490; k <= 1500; k += 10) ASSERT_EQ(t->erase(&k), 1u);
    ASSERT_EQ(t->find(&k990).leaf(), t->find(&k1000).leaf());
    const std::int64_t gone[] = {490, 500, 505};
    for (std::int64_t k : gone) ASSERT_EQ(t->erase(&k), 1u);
    ASSERT_EQ(t->find(&k0).leaf(), t->find(&k980).leaf());
    ASSERT_NO_THROW(t->Validate());
  }
  BPlusTree* t = Reopen();
  InPSpace in(ps_);
  auto value = [&](std::int64_t k) -> std::int64_t {
    const ptr<IPersistable> p = static_cast<const prefbase*>(t->rFind(&k))->Get();
    return p ? static_cast<Node*>(p.object())->value : -1;
  };
  EXPECT_EQ(value(0), 1000);
  EXPECT_EQ(value(5), 1005);
  EXPECT_EQ(value(20), 1020);
  EXPECT_EQ(value(30), 1030);
  EXPECT_EQ(value(40), 1040);
  EXPECT_EQ(value(980), 1980);
  EXPECT_EQ(value(990), 1990);
  EXPECT_EQ(value(10), -1);
}

// Model runs in memory: growth to height 2 and above, then mixed inserts and erases until the
// tree shrinks again.
template <class K, class P>
void InMemoryModel(PSpace* ps, bool set, std::uint64_t seed) {
  InPSpace in(ps);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  BPlusTree* t = NewTree<K, P>(ps, set, nullptr);
  std::map<K, P> model;
  const std::int64_t range = 30000;
  RandomSteps(*t, model, rng, 25000, range, false, 5000);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GE(t->GetHeight(), 2);
  RandomSteps(*t, model, rng, 40000, range, true, 2000);
  if (::testing::Test::HasFatalFailure()) return;
  // Erase most of it: merges and root collapses.
  std::vector<K> keys;
  for (const auto& kv : model) keys.push_back(kv.first);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::size_t i = 0; i + 100 < keys.size(); ++i) {
    ASSERT_EQ(t->erase(&keys[i]), 1u);
    model.erase(keys[i]);
    if (i % 3000 == 0) ExpectMatches(*t, model, rng, range);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ExpectMatches(*t, model, rng, range);
  EXPECT_LE(t->GetHeight(), 1);
  RemoveGcRoot(ps->GetCSpace(), t->AsIObject());
}

TEST_F(BTreeTest, ModelIntegerMap) { InMemoryModel<std::int64_t, std::int64_t>(ps_, false, 1); }
TEST_F(BTreeTest, ModelStringMap) { InMemoryModel<xstring, xstring>(ps_, false, 2); }
TEST_F(BTreeTest, ModelStringSet) { InMemoryModel<xstring, xstring>(ps_, true, 3); }
TEST_F(BTreeTest, ModelCompositeKeyMap) { InMemoryModel<Point, xstring>(ps_, false, 4); }
TEST_F(BTreeTest, ModelIntegerKeyCompositePayload) {
  InMemoryModel<std::int64_t, Point>(ps_, false, 5);
}

// The same operations on a stored tree, with reopening and eviction between the rounds.
template <class K, class P>
void StoredModel(BTreeTest& fx, PSpace*& ps, bool set, std::uint64_t seed,
                 const std::function<BPlusTree*()>& reopen) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::map<K, P> model;
  const std::int64_t range = 20000;
  {
    InPSpace in(ps);
    BPlusTree* t = NewTree<K, P>(ps, set, "tree");
    RandomSteps(*t, model, rng, 15000, range, false, 15000);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int round = 0; round < 4; ++round) {
    BPlusTree* t = reopen();
    SetMemoryBudgetInBytes(ps->GetCSpace(), 64 * 1024);
    {
      InPSpace in(ps);
      ExpectMatches(*t, model, rng, range);
      if (::testing::Test::HasFatalFailure()) return;
      RandomSteps(*t, model, rng, 6000, range, true, 3000);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Written, then evicted: the next round reloads the nodes it needs.
    ps->WriteDirtyObjectsToLss(false);
    const std::size_t before = GetNumObjects(ps->GetCSpace());
    // The first collection clears the touched marks of the nodes just used, the second
    // evicts them.
    SynchronousGc(ps->GetCSpace());
    SynchronousGc(ps->GetCSpace());
    EXPECT_LT(GetNumObjects(ps->GetCSpace()), before);
    {
      // The tree itself may have been evicted too: found again through its root.
      InPSpace in(ps);
      t = static_cast<BPlusTree*>(ps->GetRoot("tree").object());
      ExpectMatches(*t, model, rng, range);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  (void)fx;
}

TEST_F(BTreeTest, StoredIntegerMapSurvivesReopenAndEviction) {
  StoredModel<std::int64_t, std::int64_t>(*this, ps_, false, 11, [this] { return Reopen(); });
}
TEST_F(BTreeTest, StoredStringSetSurvivesReopenAndEviction) {
  StoredModel<xstring, xstring>(*this, ps_, true, 12, [this] { return Reopen(); });
}
TEST_F(BTreeTest, StoredCompositeMapSurvivesReopenAndEviction) {
  StoredModel<Point, xstring>(*this, ps_, false, 13, [this] { return Reopen(); });
}

TEST_F(BTreeTest, DroppedNodesAreDeletedAndClearDeletesEverything) {
  std::mt19937_64 rng(21);
  BPlusTree* t = nullptr;
  {
    InPSpace in(ps_);
    t = NewTree<std::int64_t, std::int64_t>(ps_, false, "tree");
    for (std::int64_t k = 0; k < 20000; ++k) ASSERT_TRUE(t->Insert(&k, &k, false));
  }
  auto storedNodes = [&] { return test::StoredObjects(store_, ps_) - 1; };  // less the tree
  std::int64_t nodes = 0;
  {
    InPSpace in(ps_);
    nodes = t->GetNumNodes();
  }
  EXPECT_EQ(storedNodes(), nodes);
  {
    InPSpace in(ps_);
    for (std::int64_t k = 0; k < 20000; ++k) {
      if (k % 10 != 0) {
        ASSERT_EQ(t->erase(&k), 1u);
      }
    }
    nodes = t->GetNumNodes();
    ASSERT_NO_THROW(t->Validate());
  }
  ps_->WriteDirtyObjectsToLss(false);
  test::RunAllBatches(store_);
  EXPECT_EQ(storedNodes(), nodes);
  {
    InPSpace in(ps_);
    t->clear();
  }
  ps_->WriteDirtyObjectsToLss(false);
  test::RunAllBatches(store_);
  EXPECT_EQ(storedNodes(), 0);
  // The tree is usable again and reads back.
  {
    InPSpace in(ps_);
    const std::int64_t k = 5;
    EXPECT_TRUE(t->Insert(&k, &k, false));
  }
  t = Reopen();
  InPSpace in(ps_);
  EXPECT_EQ(t->size(), 1);
  EXPECT_NO_THROW(t->Validate());
}

TEST_F(BTreeTest, TransientTreeBecomesPersistentWithItsNodes) {
  InPSpace in(ps_);
  BPlusTree* t = NewTree<std::int64_t, std::int64_t>(ps_, false, nullptr);
  for (std::int64_t k = 0; k < 5000; ++k) ASSERT_TRUE(t->Insert(&k, &k, false));
  ps_->AddRoot("tree", t->AsIPersistable());
  RemoveGcRoot(ps_->GetCSpace(), t->AsIObject());
  const std::int64_t nodes = t->GetNumNodes();
  EXPECT_EQ(test::StoredObjects(store_, ps_), nodes + 1);
}

TEST_F(BTreeTest, SchemaOneTreeRecordReads) {
  OID tree;
  {
    InPSpace in(ps_);
    BPlusTree* t = NewTree<std::int64_t, std::int64_t>(ps_, false, "tree");
    for (std::int64_t k = 0; k < 5; ++k) ASSERT_TRUE(t->Insert(&k, &k, false));
    tree = OID::FromValue(t->GetOid());
  }
  ps_->WriteDirtyObjectsToLss(false);
  Close();
  // Schema 2: cid, schema, key type, payload type, size (one byte here), three OIDs, height + 1
  // (one byte). Schema 1 holds size and height as 8-byte integers, the height as is.
  const std::string v2 = test::ReadRaw(path_, tree.AsSeid());
  ASSERT_EQ(v2[1], 2);
  ASSERT_EQ(v2[4], 5);
  ASSERT_EQ(v2.back(), 1);
  std::string v1 = v2.substr(0, 4);
  v1[1] = 1;
  v1 += std::string("\x05\0\0\0\0\0\0\0", 8);
  v1 += v2.substr(5, v2.size() - 6);
  v1 += std::string(8, '\0');
  test::WriteRaw(path_, tree.AsSeid(), v1);
  store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
  InPSpace in(ps_);
  auto* t = static_cast<BPlusTree*>(ps_->GetRoot("tree").object());
  EXPECT_EQ(t->size(), 5);
  EXPECT_EQ(t->GetHeight(), 0);
  EXPECT_NO_THROW(t->Validate());
  const std::int64_t k = 3;
  EXPECT_EQ(I(t->rFind(&k)), 3);
}

TEST_F(BTreeTest, CopyAssignSwapAndOrder) {
  BPlusTree* stored = nullptr;
  BPlusTree* other = nullptr;
  {
    InPSpace in(ps_);
    stored = NewTree<std::int64_t, std::int64_t>(ps_, false, "tree");
    other = NewTree<std::int64_t, std::int64_t>(ps_, false, nullptr);
    for (std::int64_t k = 0; k < 5000; ++k) ASSERT_TRUE(stored->Insert(&k, &k, false));
    for (std::int64_t k = 0; k < 3000; ++k) {
      const std::int64_t p = -k;
      ASSERT_TRUE(other->Insert(&k, &p, false));
    }
    BPlusTree copy(*stored);
    EXPECT_EQ(copy.GetOid(), 0u);
    EXPECT_TRUE(copy == *stored);
    EXPECT_FALSE(copy < *stored);
    EXPECT_TRUE(*other < *stored);  // payload -1 < 1 at key 1
    EXPECT_TRUE(*stored > *other);
    const std::int64_t last = 4999;
    copy.erase(&last);
    EXPECT_TRUE(copy < *stored);  // a prefix
    EXPECT_TRUE(copy != *stored);
    EXPECT_NO_THROW(copy.Validate());
  }
  test::StoredObjects(store_, ps_);
  // Assigning to the stored tree: its 2-level structure goes, the copied nodes become stored.
  {
    InPSpace in(ps_);
    *stored = *other;
    EXPECT_TRUE(*stored == *other);
    EXPECT_NO_THROW(stored->Validate());
  }
  ps_->WriteDirtyObjectsToLss(false);
  test::RunAllBatches(store_);
  std::int64_t nodes = 0;
  {
    InPSpace in(ps_);
    nodes = stored->GetNumNodes();
  }
  EXPECT_EQ(test::StoredObjects(store_, ps_), nodes + 1);
  // Swapping with a transient tree: the stored one keeps its OID and stores the other's nodes.
  {
    InPSpace in(ps_);
    BPlusTree* small = NewTree<std::int64_t, std::int64_t>(ps_, false, nullptr);
    for (std::int64_t k = 0; k < 150; ++k) ASSERT_TRUE(small->Insert(&k, &k, false));
    const std::uint64_t oid = stored->GetOid();
    stored->swap(*small);
    EXPECT_EQ(stored->GetOid(), oid);
    EXPECT_EQ(stored->size(), 150);
    EXPECT_EQ(small->size(), 3000);
    EXPECT_EQ(small->begin().leaf()->GetOid(), 0u);
    EXPECT_NE(stored->begin().leaf()->GetOid(), 0u);
    EXPECT_NO_THROW(small->Validate());
    nodes = stored->GetNumNodes();
    RemoveGcRoot(ps_->GetCSpace(), small->AsIObject());
    RemoveGcRoot(ps_->GetCSpace(), other->AsIObject());
  }
  ps_->WriteDirtyObjectsToLss(false);
  test::RunAllBatches(store_);
  EXPECT_EQ(test::StoredObjects(store_, ps_), nodes + 1);
  BPlusTree* t = Reopen();
  InPSpace in(ps_);
  EXPECT_EQ(t->size(), 150);
  EXPECT_NO_THROW(t->Validate());
}

// A copy that throws inside an insertion (of the key, of the payload, of a split's separator)
// leaves the tree as it was: same entries and nodes, nothing stored for it. Each insertion is
// retried with the n-th copy refused, n = 0, 1, ..., until it completes.
TEST_F(BTreeTest, FailedInsertLeavesTheTreeAsItWas) {
  using test::Fragile;
  std::vector<std::map<Fragile, Fragile>> models;
  std::mt19937_64 rng(41);
  // A stored tree of keys 0, 2, ..., 2n - 2 (payload: key + 1; a set when `set`), then key k
  // inserted through Insert (payload k + 1) or operator[].
  auto run = [&](std::int64_t n, bool set, std::int64_t k, bool viaIndex) {
    auto& model = models.emplace_back();
    BPlusTree* t = NewTree<Fragile, Fragile>(ps_, set, std::to_string(models.size()).c_str());
    for (std::int64_t i = 0; i < 2 * n; i += 2) {
      const Fragile key(i), payload(i + 1);
      ASSERT_TRUE(t->Insert(&key, &payload, false));
      model.emplace(key, set ? Fragile(0) : payload);
    }
    const std::int64_t height = t->GetHeight(), nodes = t->GetNumNodes();
    const Fragile key(k), payload(viaIndex ? Fragile() : Fragile(k + 1));
    std::int64_t refused = 0;
    for (;; ++refused) {
      Fragile::Countdown() = refused;
      try {
        if (viaIndex) {
          (*t)[&key];
        } else {
          t->Insert(&key, &payload, false);
        }
        Fragile::Countdown() = -1;
        break;
      } catch (const std::runtime_error&) {
        Fragile::Countdown() = -1;
      }
      SCOPED_TRACE("key " + std::to_string(k) + ", copy " + std::to_string(refused));
      ASSERT_EQ(t->GetHeight(), height);
      ASSERT_EQ(t->GetNumNodes(), nodes);
      ExpectMatches(*t, model, rng, 12000);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(refused, 0);
    model.emplace(key, set ? Fragile(0) : payload);
  };
  {
    InPSpace in(ps_);
    // A full leaf split with the new key at position 0, 25, 50 (it goes up), 75 and 100.
    for (std::int64_t k : {-1, 49, 99, 149, 199}) run(100, false, k, false);
    run(100, false, 49, true);  // a default payload
    run(100, true, 149, false);
    run(60, false, 61, false);  // a leaf with room
    // Ascending keys leave a full root over 101 leaves, the last one full: the split reaches
    // the root.
    run(5100, false, 10101, false);
    if (HasFatalFailure()) return;
    const std::string last = std::to_string(models.size());
    EXPECT_EQ(static_cast<BPlusTree*>(ps_->GetRoot(last.c_str()).object())->GetHeight(), 2);
  }
  std::int64_t nodes = 0;
  for (std::size_t i = 1; i <= models.size(); ++i) {
    InPSpace in(ps_);
    nodes +=
        static_cast<BPlusTree*>(ps_->GetRoot(std::to_string(i).c_str()).object())->GetNumNodes();
  }
  EXPECT_EQ(test::StoredObjects(store_, ps_), nodes + static_cast<std::int64_t>(models.size()));
  Reopen();
  InPSpace in(ps_);
  for (std::size_t i = 1; i <= models.size(); ++i) {
    ExpectMatches(*static_cast<BPlusTree*>(ps_->GetRoot(std::to_string(i).c_str()).object()),
                  models[i - 1], rng, 12000);
  }
}

// The long test's workload at a small size.
TEST(BTreeBigTest, StoredTreeUnderASmallBudget) {
  test::TempDir dir;
  test::RunBigTree(dir.File("big.lss"), 200000, 256 * 1024);
}

// Damaged node records: each gives a clear exception on reading, never a crash or wrong entries.
class BTreeDamageTest : public BTreeTest {
 protected:
  // A stored integer map of two levels; returns the OIDs of its first leaf and of its root.
  void Build() {
    InPSpace in(ps_);
    BPlusTree* t = NewTree<std::int64_t, std::int64_t>(ps_, false, "tree");
    for (std::int64_t k = 0; k < 3000; ++k) ASSERT_TRUE(t->Insert(&k, &k, false));
    ASSERT_EQ(t->GetHeight(), 1);
    leaf_ = OID::FromValue(t->begin().leaf()->GetOid());
    tree_ = OID::FromValue(t->GetOid());
  }
  // Looks every key up, then reads every entry; throws what the tree throws. (A leaf reached
  // only through the leaf chain is checked against its neighbours, one reached by a lookup also
  // against its parent's key range.)
  void ReadAll() {
    BPlusTree* t = Reopen();
    InPSpace in(ps_);
    for (std::int64_t k = 0; k < 3000; ++k) {
      const void* p = t->rFind(&k);
      if (p == nullptr || I(p) != k) throw std::runtime_error("wrong lookup");
    }
    std::int64_t n = 0;
    for (BPlusTree::Iterator it = t->begin(); it.can_dereference(); it.next(), ++n) {
      if (I(it.key()) != n || I(it.payload()) != n) throw std::runtime_error("wrong entry");
    }
    if (n != 3000) throw std::runtime_error("wrong count");
  }
  void ExpectRefused() {
    try {
      ReadAll();
      ADD_FAILURE() << "a damaged record was read";
    } catch (const IException& e) {
      EXPECT_NE(std::string(e.what()), "");
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
  OID leaf_;
  OID tree_;
};

TEST_F(BTreeDamageTest, TruncatedLeafRecord) {
  Build();
  ps_->WriteDirtyObjectsToLss(false);
  Close();
  std::string bytes = test::ReadRaw(path_, leaf_.AsSeid());
  test::WriteRaw(path_, leaf_.AsSeid(), bytes.substr(0, bytes.size() / 2));
  store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
  ExpectRefused();
}

TEST_F(BTreeDamageTest, LeafCountBeyondCapacity) {
  Build();
  ps_->WriteDirtyObjectsToLss(false);
  Close();
  // The leaf's class id, schema and type ids, then a well-formed body of 150 entries.
  const std::string orig = test::ReadRaw(path_, leaf_.AsSeid());
  VectorOfByte out;
  {
    VectorOutputStream stream(out);
    Archive ar(&stream);
    ar.WriteBytes(orig.data(), 4);
    SerialiseOid(ar, OID());
    SerialiseOid(ar, OID());
    SerialiseVariableLengthUint(ar, 150u);
    for (int i = 0; i < 300; ++i) ar.WriteFixed64(static_cast<std::uint64_t>(i));
  }
  test::WriteRaw(path_, leaf_.AsSeid(), std::string(out.begin(), out.end()));
  store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
  ExpectRefused();
}

TEST_F(BTreeDamageTest, TrailingBytesAfterALeaf) {
  Build();
  ps_->WriteDirtyObjectsToLss(false);
  Close();
  test::WriteRaw(path_, leaf_.AsSeid(), test::ReadRaw(path_, leaf_.AsSeid()) + "junk");
  store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
  ExpectRefused();
}

TEST_F(BTreeDamageTest, UnsortedKeysInALeaf) {
  Build();
  {
    InPSpace in(ps_);
    LeafNode* l = ps_->BindObject(leaf_).As<LeafNode>();
    std::swap(*static_cast<std::int64_t*>(l->Key(3)), *static_cast<std::int64_t*>(l->Key(4)));
    ps_->MarkPersistableAsDirtyWithoutTrace(l->AsIPersistable());
  }
  ExpectRefused();
}

TEST_F(BTreeDamageTest, LeafKeysOutsideTheirParentsRange) {
  Build();
  {
    InPSpace in(ps_);
    LeafNode* l = ps_->BindObject(leaf_).As<LeafNode>();
    // Still sorted, but above the next separator.
    *static_cast<std::int64_t*>(l->Key(l->count - 1)) = 1000000;
    ps_->MarkPersistableAsDirtyWithoutTrace(l->AsIPersistable());
  }
  ExpectRefused();
}

TEST_F(BTreeDamageTest, ChildOfTheWrongClass) {
  Build();
  ps_->WriteDirtyObjectsToLss(false);
  Close();
  // The root's first child becomes a BPlusTree: the leaf's element holds the tree's record.
  test::WriteRaw(path_, leaf_.AsSeid(), test::ReadRaw(path_, tree_.AsSeid()));
  store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
  ExpectRefused();
}

TEST_F(BTreeDamageTest, MissingNode) {
  Build();
  ps_->WriteDirtyObjectsToLss(false);
  Close();
  test::WriteRaw(path_, leaf_.AsSeid(), "<none>");
  store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
  ps_ = store_->OpenPSpace("bt", OM_OPEN_EXISTING);
  ExpectRefused();
}

}  // namespace
}  // namespace norv
