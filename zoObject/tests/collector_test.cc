#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cspace_internal.h"
#include "object_table.h"
#include "test_objects.h"
#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/tracer.h"

namespace norv::test {
namespace {

class CollectorTest : public ::testing::Test {
 protected:
  CSpace* cs() { return space_.cs(); }
  SpaceFixture space_;
};

TEST_F(CollectorTest, FreesUnreachableKeepsRootedAndWhatTheyReach) {
  Node* root = Node::In(cs());
  Node* kept = Node::In(cs());
  Node* viaTransientPref = Node::In(cs());
  Node* lost = Node::In(cs());
  Node* lostChild = Node::In(cs());
  root->refs.push_back(kept);
  kept->prefs.push_back({0, viaTransientPref->pers()});  // OID 0: an ordinary reference
  lost->refs.push_back(lostChild);
  AddGcRoot(cs(), root->obj());
  EXPECT_EQ(GetNumObjects(cs()), 5u);

  SynchronousGc(cs());
  EXPECT_EQ(GetNumObjects(cs()), 3u);
  EXPECT_TRUE(Nodes().IsLive(root) && Nodes().IsLive(kept) && Nodes().IsLive(viaTransientPref));
  EXPECT_FALSE(Nodes().IsLive(lost) || Nodes().IsLive(lostChild));
  EXPECT_EQ(GetAssociatedCSpace(kept->obj()), cs());
  EXPECT_EQ(GetNumGcs(cs()), 1u);

  // Roots are counted.
  AddGcRoot(root->obj());
  RemoveGcRoot(root->obj());
  SynchronousGc(cs());
  EXPECT_TRUE(Nodes().IsLive(root));
  RemoveGcRoot(cs(), root->obj());
  EXPECT_THROW(RemoveGcRoot(cs(), root->obj()), NorvSystemException);
  SynchronousGc(cs());
  EXPECT_EQ(GetNumObjects(cs()), 0u);
  EXPECT_FALSE(Nodes().IsLive(root));
}

TEST_F(CollectorTest, CyclesAreFreedAndAllGarbageHearsOnGarbageCollectBeforeAnyDestroy) {
  const size_t gcBefore = Nodes().gcCalls;
  Node* a = Node::In(cs());
  Node* b = Node::In(cs());
  a->refs.push_back(b);
  b->refs.push_back(a);
  a->peer = b;
  b->peer = a;
  Node* self = Node::In(cs());
  self->refs.push_back(self);
  // A long chain: marking must not recurse.
  Node* head = Node::In(cs());
  Node* cur = head;
  for (int i = 0; i < 100000; ++i) {
    Node* next = Node::In(cs());
    cur->refs.push_back(next);
    cur = next;
  }
  AddGcRoot(cs(), head->obj());
  SynchronousGc(cs());
  EXPECT_EQ(Nodes().gcCalls - gcBefore, 3u);
  EXPECT_EQ(Nodes().peerDestroyedAtGc, 0u);
  EXPECT_FALSE(Nodes().IsLive(a) || Nodes().IsLive(b) || Nodes().IsLive(self));
  EXPECT_EQ(GetNumObjects(cs()), 100001u);
  RemoveGcRoot(cs(), head->obj());
}

void ThrowingHook(ptr<IPersistable>) { throw NorvSystemException("hook failed"); }

TEST_F(CollectorTest, AThrowingCollectHookStopsNeitherTheOthersNorTheirDestruction) {
  xvector<xstring> traced;
  TracerX::Sink previousSink = TracerX::SetSink([&](const xstring& m) { traced.push_back(m); });
  PersistableCollectHook previousHook = SetPersistableCollectHook(&ThrowingHook);
  Node* a = Node::In(cs());
  Node* b = Node::In(cs());
  SynchronousGc(cs());
  SetPersistableCollectHook(previousHook);
  TracerX::SetSink(previousSink);
  EXPECT_FALSE(Nodes().IsLive(a) || Nodes().IsLive(b));
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_NE(traced[0].find("hook failed"), xstring::npos);
}

TEST_F(CollectorTest, RegistrationNeedsASpaceAndHappensOnce) {
  Node* n = Node::New();
  SetThreadCSpace(nullptr);
  EXPECT_THROW(RegisterGcObject(n->obj()), NorvSystemException);
  EXPECT_EQ(GetAssociatedCSpace(n->obj()), nullptr);
  SetThreadCSpace(cs());
  RegisterGcObject(n->obj());
  SetThreadCSpace(nullptr);
  EXPECT_THROW(RegisterGcObject(cs(), n->obj()), NorvSystemException);
  EXPECT_THROW(RegisterGcObject(cs(), ptr<IObject>()), NorvSystemException);
  EXPECT_EQ(GetAssociatedCSpace(n->obj()), cs());
  EXPECT_EQ(GetAssociatedCSpace(nullptr), nullptr);
  int slot = 0;
  SetPtrSlot(cs(), 1, &slot);
  EXPECT_EQ(GetAssociatedPtrSlot(n->obj(), 1), &slot);
  EXPECT_EQ(GetAssociatedPtrSlot(nullptr, 1), nullptr);
  EXPECT_THROW(GetAssociatedPtrSlot(n->obj(), kNumCSpacePtrSlots), NorvSystemException);
  SetPtrSlot(cs(), 1, nullptr);
  Node* loose = Node::New();
  EXPECT_THROW(AddGcRoot(loose->obj()), NorvSystemException);  // in no space
  Node::kTable.Destroy(loose);
}

TEST_F(CollectorTest, DestroyFreesEveryObjectAndTransferMovesThem) {
  CSpace* other = CreateCSpace(7, GCThreadFn{});
  EXPECT_EQ(GetCSpaceTag(other), 7);
  Node* root = Node::In(other);
  Node* child = Node::In(other);
  root->refs.push_back(child);
  AddGcRoot(other, root->obj());
  SetEvictableObjectSizeInBytes(child->obj(), 100);
  EXPECT_EQ(GetEvictableBytes(other), 100);

  TransferCSpace(other, cs());
  EXPECT_EQ(GetNumObjects(other), 0u);
  EXPECT_EQ(GetNumObjects(cs()), 2u);
  EXPECT_EQ(GetEvictableBytes(cs()), 100);
  EXPECT_EQ(GetAssociatedCSpace(child->obj()), cs());
  SynchronousGc(cs());  // the root moved too
  EXPECT_TRUE(Nodes().IsLive(child));

  Node* left = Node::In(other);
  AddGcRoot(other, left->obj());
  Destroy(other);  // frees even roots
  EXPECT_FALSE(Nodes().IsLive(left));

  CSpace* third = CreateCSpace(0, GCThreadFn{});
  Node* n = Node::In(third);
  Destroy(third);
  EXPECT_FALSE(Nodes().IsLive(n));
}

// The object table is kept in chunks: collections that compact it across chunk boundaries,
// transfers and destruction of spaces of several chunks keep exactly the reachable objects.
TEST_F(CollectorTest, SpacesOfManyObjectsCompactTransferAndFreeExactly) {
  constexpr int kCount = 3 * 4096 + 123;
  CSpace* other = CreateCSpace(1, GCThreadFn{});
  xvector<Node*> all;
  for (int i = 0; i < kCount; ++i) all.push_back(Node::In(other));
  // Every third object is rooted; a collection frees the rest and keeps the order.
  for (int i = 0; i < kCount; i += 3) AddGcRoot(other, all[i]->obj());
  EXPECT_EQ(GetNumObjects(other), static_cast<size_t>(kCount));
  SynchronousGc(other);
  const size_t kept = (kCount + 2) / 3;
  EXPECT_EQ(GetNumObjects(other), kept);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(Nodes().IsLive(all[i]), i % 3 == 0) << i;

  // Moved into a space that already holds objects, then collected there: nothing is lost.
  Node* resident = Node::In(cs());
  AddGcRoot(cs(), resident->obj());
  TransferCSpace(other, cs());
  EXPECT_EQ(GetNumObjects(cs()), kept + 1);
  EXPECT_EQ(GetAssociatedCSpace(all[(kCount - 1) / 3 * 3]->obj()), cs());
  SynchronousGc(cs());
  EXPECT_EQ(GetNumObjects(cs()), kept + 1);
  // Unrooting all but the first frees the others, and the space goes back to one chunk.
  for (int i = 3; i < kCount; i += 3) RemoveGcRoot(cs(), all[i]->obj());
  SynchronousGc(cs());
  EXPECT_EQ(GetNumObjects(cs()), 2u);
  EXPECT_TRUE(Nodes().IsLive(all[0]) && Nodes().IsLive(resident));
  Node* late = Node::In(cs());
  EXPECT_EQ(GetNumObjects(cs()), 3u);
  RemoveGcRoot(cs(), all[0]->obj());
  SynchronousGc(cs());
  EXPECT_FALSE(Nodes().IsLive(all[0]) || Nodes().IsLive(late));

  // Destroy frees a space of several chunks whole.
  xvector<Node*> doomed;
  for (int i = 0; i < 2 * 4096 + 1; ++i) doomed.push_back(Node::In(other));
  Destroy(other);
  for (Node* n : doomed) EXPECT_FALSE(Nodes().IsLive(n));
}

// A space's table holds each object as its address and the index of its interface table.
// Objects of two tables registered alternately (the table met last changes at every
// registration) are collected, moved and destroyed each through its own table.
TEST_F(CollectorTest, EachObjectIsCollectedThroughItsOwnTable) {
  static std::atomic<int> otherDestroyed{0};
  static const IPersistable::Table kOther = [] {
    IPersistable::Table t = Node::kTable;
    t.Destroy = [](void* self) {
      ++otherDestroyed;
      Node::kTable.Destroy(self);
    };
    return t;
  }();
  otherDestroyed = 0;
  auto asRegistered = [](Node* n, int i) { return i % 2 ? ptr<IObject>(n, &kOther) : n->obj(); };
  constexpr int kCount = 4096 + 10;
  CSpace* other = CreateCSpace(1, GCThreadFn{});
  xvector<Node*> all;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(Node::New());
    RegisterGcObject(other, asRegistered(all.back(), i));
  }
  for (int i = 0; i < kCount; ++i) {
    if (i % 4 < 2) AddGcRoot(other, asRegistered(all[i], i));
  }
  SynchronousGc(other);
  EXPECT_EQ(otherDestroyed, kCount / 4);  // the unrooted odd ones: i % 4 == 3
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(Nodes().IsLive(all[i]), i % 4 < 2) << i;

  CSpace* third = CreateCSpace(2, GCThreadFn{});
  TransferCSpace(other, third);
  Destroy(other);
  Destroy(third);
  EXPECT_EQ(otherDestroyed, kCount / 2);
  for (Node* n : all) EXPECT_FALSE(Nodes().IsLive(n));
}

// Threads meeting the same new tables at once each get one index per table, and that index
// names the table (lookups take no lock; entering a table does).
TEST(ObjectTableRegistryTest, ThreadsEnteringTablesAtOnceAgreeOnTheirIndexes) {
  constexpr int kTables = 200;
  constexpr int kThreads = 4;
  static IObject::Table tables[kTables];  // keys only: never called
  std::uint64_t seen[kThreads][kTables];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int k = 0; k < kTables; ++k) {
        const int which = (t % 2 == 0) ? k : kTables - 1 - k;  // two orders
        seen[t][which] = ObjectTable::TableIndex(&tables[which]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::uint64_t> distinct;
  for (int k = 0; k < kTables; ++k) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
    EXPECT_NE(seen[0][k], 0u);
    EXPECT_EQ(ObjectTable::TableOf(seen[0][k]), &tables[k]);
    distinct.insert(seen[0][k]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTables));
}

// An object names its space by the space's index, and a destroyed space's index is the next
// one taken. An object of the space that took it, and an object moved away from that space,
// are each found in, sized for, rooted in and collected by their own space only.
TEST_F(CollectorTest, ObjectsNameTheirOwnSpaceWhenSpaceIndexesAreReused) {
  CSpace* first = CreateCSpace(1, GCThreadFn{});
  const uint32_t index = first->index_;
  Destroy(first);

  CSpace* second = CreateCSpace(2, GCThreadFn{});
  ASSERT_EQ(second->index_, index);
  CSpace* third = CreateCSpace(3, GCThreadFn{});
  Node* moved = Node::In(second);
  EXPECT_EQ(GetAssociatedCSpace(moved->obj()), second);
  TransferCSpace(second, third);
  EXPECT_EQ(GetAssociatedCSpace(moved->obj()), third);
  SetEvictableObjectSizeInBytes(moved->obj(), 30);
  EXPECT_EQ(GetEvictableBytes(third), 30);
  AddGcRoot(moved->obj());
  Destroy(second);
  EXPECT_TRUE(Nodes().IsLive(moved));

  CSpace* fourth = CreateCSpace(4, GCThreadFn{});
  ASSERT_EQ(fourth->index_, index);
  Node* fresh = Node::In(fourth);
  EXPECT_EQ(GetAssociatedCSpace(fresh->obj()), fourth);
  EXPECT_EQ(GetAssociatedCSpace(moved->obj()), third);
  SynchronousGc(fourth);
  EXPECT_FALSE(Nodes().IsLive(fresh));
  EXPECT_TRUE(Nodes().IsLive(moved));
  RemoveGcRoot(moved->obj());
  SynchronousGc(third);
  EXPECT_FALSE(Nodes().IsLive(moved));
  Destroy(third);
  Destroy(fourth);
}

// Threads creating and destroying spaces at once, together holding more spaces than one chunk
// of the registry has indexes, get distinct indexes, and every object names its own space.
TEST(SpaceRegistryTest, ThreadsCreatingSpacesAtOnceEachFindTheirOwn) {
  constexpr int kThreads = 4;
  constexpr int kSpaces = SpaceRegistry::kChunkSize / 2 + 10;
  std::atomic<int> ready{0};
  std::atomic<int> created{0};
  std::mutex mu;
  std::set<uint32_t> indexes;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int round = 0; round < 2; ++round) {
        xvector<CSpace*> spaces;
        xvector<Node*> nodes;
        for (int i = 0; i < kSpaces; ++i) {
          spaces.push_back(CreateCSpace(i, GCThreadFn{}));
          nodes.push_back(Node::In(spaces.back()));
        }
        for (int i = 0; i < kSpaces; ++i) {
          EXPECT_EQ(GetAssociatedCSpace(nodes[i]->obj()), spaces[i]);
        }
        if (round == 0) {
          // Every thread's first spaces are alive at once here.
          {
            std::lock_guard<std::mutex> lk(mu);
            for (CSpace* cs : spaces) EXPECT_TRUE(indexes.insert(cs->index_).second);
          }
          ++created;
          while (created < kThreads) std::this_thread::yield();
        }
        for (CSpace* cs : spaces) Destroy(cs);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(indexes.size(), static_cast<size_t>(kThreads * kSpaces));
}

// The registry refuses an index past its last with NorvSystemException and stays usable: the
// last index names its space like any other, and an index given back is taken again.
TEST(SpaceRegistryTest, RunningOutOfIndexesThrowsAndGivingOneBackLetsASpaceBeCreated) {
  xvector<uint32_t> taken;
  bool threw = false;
  while (!threw && taken.size() < SpaceRegistry::kLimit) {
    try {
      taken.push_back(SpaceRegistry::Take());
    } catch (const NorvSystemException&) {
      threw = true;
    }
  }
  ASSERT_TRUE(threw);
  EXPECT_THROW(CreateCSpace(0, GCThreadFn{}), NorvSystemException);
  std::vector<bool> seen(SpaceRegistry::kLimit);
  for (uint32_t i : taken) {
    ASSERT_TRUE(i > 0 && i < SpaceRegistry::kLimit) << i;
    EXPECT_FALSE(seen[i]) << i;
    seen[i] = true;
  }
  ASSERT_TRUE(seen[SpaceRegistry::kLimit - 1]);

  SpaceRegistry::GiveBack(SpaceRegistry::kLimit - 1);
  CSpace* last = CreateCSpace(0, GCThreadFn{});
  EXPECT_EQ(last->index_, SpaceRegistry::kLimit - 1);
  Node* n = Node::In(last);
  EXPECT_EQ(GetAssociatedCSpace(n->obj()), last);
  Destroy(last);
  for (uint32_t i : taken) {
    if (i != SpaceRegistry::kLimit - 1) SpaceRegistry::GiveBack(i);
  }
  SpaceFixture after;
  EXPECT_EQ(GetAssociatedCSpace(Node::In(after.cs())->obj()), after.cs());
}

TEST_F(CollectorTest, PointerSlotsAndThreadSpace) {
  void** slots = GetPtrSlotArray(cs());
  EXPECT_EQ(GetPtrSlot(cs(), 0), nullptr);
  int x = 0;
  SetPtrSlot(cs(), 0, &x);
  EXPECT_EQ(slots[0], &x);
  EXPECT_EQ(GetPtrSlotArray(cs()), slots);
  EXPECT_THROW(GetPtrSlot(cs(), kNumCSpacePtrSlots), NorvSystemException);
  EXPECT_THROW(SetPtrSlot(cs(), -1, nullptr), NorvSystemException);

  SetThreadCSpace(cs());
  CSpace* seen = cs();
  std::thread([&] { seen = GetThreadCSpace(); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(GetThreadCSpace(), cs());
  SetThreadCSpace(nullptr);
}

void WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(CollectorTest, CollectorThreadCollectsPeriodicallyAndOnRequest) {
  Node* lost = Node::In(cs());
  SetMilliSecsPerGc(cs(), 0);  // on request only
  StartGc(cs());
  StartGc(cs());  // already running: nothing
  RequestGc(cs());
  WaitFor([&] { return GetNumGcs(cs()) >= 1; });
  EXPECT_GE(GetNumGcs(cs()), 1u);
  EXPECT_FALSE(Nodes().IsLive(lost));
  SetMilliSecsPerGc(cs(), 5);
  WaitFor([&] { return GetNumGcs(cs()) >= 3; });
  EXPECT_GE(GetNumGcs(cs()), 3u);
  StopGc(cs());
  StopGc(cs());  // not running: nothing
  EXPECT_FALSE(WaitForGarbageCollect(cs()));
}

struct CustomGc {
  std::atomic<int> runs{0};
  std::atomic<CSpace*> threadSpace{nullptr};
  static void Run(void* context, CSpace* cs) {
    auto* self = static_cast<CustomGc*>(context);
    self->threadSpace = GetThreadCSpace();
    while (WaitForGarbageCollect(cs)) {
      SynchronousGc(cs);
      ++self->runs;
    }
  }
};

TEST(CollectorThreadTest, RunsTheGivenFunctionAndStopsWhileWaitingForTheLock) {
  CustomGc custom;
  CSpace* cs = CreateCSpace(-2, GCThreadFn{&custom, &CustomGc::Run});
  SetMilliSecsPerGc(cs, 1);
  StartGc(cs);
  WaitFor([&] { return custom.runs >= 1; });
  EXPECT_EQ(custom.threadSpace.load(), cs);
  // Holding the lock, the collector's next SynchronousGc waits for it; StopGc must still
  // return (the waiting collection gives up).
  Lock(cs, CSLM_WRITE);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopGc(cs);
  Unlock(cs);
  const int runs = custom.runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(custom.runs, runs);
  Destroy(cs);
}

TEST(CollectorThreadTest, CollectsConcurrentlyWithThreadsThatMutateUnderTheLock) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  Node* root = Node::In(cs);
  AddGcRoot(cs, root->obj());
  SetMilliSecsPerGc(cs, 1);
  StartGc(cs);
  xvector<std::thread> mutators;
  for (int t = 0; t < 2; ++t) {
    mutators.emplace_back([&, t] {
      SetThreadCSpace(cs);
      for (int i = 0; i < 400; ++i) {
        ScopedCSpaceLock lock(cs, CSLM_WRITE);
        Node* n = Node::New();
        RegisterGcObject(n->obj());
        if ((i + t) % 3 != 0) root->refs.push_back(n);  // else: garbage at once
        if (i % 50 == 0) root->refs.clear();
        for (Node* r : root->refs) r->value++;  // every reachable node is still alive
      }
      SetThreadCSpace(nullptr);
    });
  }
  for (auto& t : mutators) t.join();
  StopGc(cs);
  SynchronousGc(cs);
  EXPECT_EQ(GetNumObjects(cs), root->refs.size() + 1);
  for (Node* r : root->refs) EXPECT_TRUE(Nodes().IsLive(r));
  Destroy(cs);
}

}  // namespace
}  // namespace norv::test
