// Long-running: collector threads, eviction and dependency-graph eviction racing with threads that
// lock one space or several at once and change object graphs under the locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "test_objects.h"
#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/dg_node.h"

namespace norv::test {
namespace {

// Counts its own eviction through the shared atomic and then frees itself, so the test never
// deletes these nodes; the final check needs at least one such eviction.
class CountingNode : public DGIndepNode {
 public:
  CountingNode(CSpace* cs, std::atomic<int>* evicted) : DGIndepNode(cs), evicted_(evicted) {}
  void OnEvict() override {
    // The increment comes before `delete this`, because `evicted_` cannot be read once the object
    // is freed.
    ++*evicted_;
    delete this;
  }

 private:
  std::atomic<int>* evicted_;
};

// Three spaces, each with one rooted Node, a 2000-byte budget and a collector every millisecond,
// are driven for four seconds by three threads that lock one space or all of them and grow, read
// and trim the graphs under those locks.
TEST(CSpaceStressTest, CollectorsEvictorsAndLockersRace) {
  constexpr int kSpaces = 3;
  CSpace* cs[kSpaces];
  Node* roots[kSpaces];
  for (int i = 0; i < kSpaces; ++i) {
    cs[i] = CreateCSpace(-2, GCThreadFn{});
    roots[i] = Node::In(cs[i]);
    AddGcRoot(cs[i], roots[i]->obj());
    SetMemoryBudgetInBytes(cs[i], 2000);
    SetMilliSecsPerGc(cs[i], 1);
    StartGc(cs[i]);
  }
  std::atomic<int> evicted{0};
  std::atomic<uint64_t> nextOid{1};
  // The threads share this deadline and check it only between iterations, so a thread may finish
  // one more locked step after it has passed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  xvector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      while (std::chrono::steady_clock::now() < until) {
        const int a = rng() % kSpaces;
        // About one iteration in four (rng() % 4 == 0) takes all three locks at once instead of
        // one.
        if (rng() % 4 == 0) {
          // All spaces at once, in a thread-specific order.
          CSpace* set[kSpaces];
          // The order rotates by thread: thread 0 passes cs0, cs1, cs2, thread 1 passes cs1, cs2,
          // cs0 and thread 2 passes cs2, cs0, cs1, so LockMultipleCSpaces receives conflicting
          // orders.
          for (int i = 0; i < kSpaces; ++i) set[i] = cs[(i + t) % kSpaces];
          LockMultipleCSpaces(set, kSpaces, CSLM_WRITE);
          // Every root's prefs are read here, so all three spaces must be locked, not only the one
          // picked as `a`.
          for (Node* r : roots) {
            for (TestPref& p : r->prefs) {
              if (p.cached) SetTouched(p.cached);
            }
          }
          UnlockMultipleCSpaces(set, kSpaces);
          continue;
        }
        // The scoped lock covers the whole switch and is released at the end of the loop body.
        ScopedCSpaceLock lock(cs[a], CSLM_WRITE);
        Node* r = roots[a];
        switch (rng() % 5) {
          case 0: {  // a persistent child, evictable
            // The shared counter gives each persistent child a distinct nonzero id across threads;
            // at 100 bytes each, twenty of them already reach the 2000-byte budget, which makes
            // eviction happen.
            Node* n = Node::In(cs[a], nextOid++);
            SetEvictableObjectSizeInBytes(n->obj(), 100);
            if (rng() % 3 == 0) n->SetDirty();
            r->AddPref(n);
            break;
          }
          case 1: {  // an ordinary child with a pref to a sibling
            Node* n = Node::In(cs[a]);
            if (!r->prefs.empty()) n->prefs.push_back(r->prefs[rng() % r->prefs.size()]);
            r->refs.push_back(n);
            break;
          }
          case 2:  // every cached pointer reachable under the lock is alive
            for (TestPref& p : r->prefs) {
              if (p.cached) p.cached.As<Node>()->value++;
            }
            for (Node* n : r->refs) {
              for (TestPref& p : n->prefs) {
                if (p.cached) p.cached.As<Node>()->value++;
              }
            }
            break;
          case 3: {
            auto* node = new CountingNode(cs[a], &evicted);
            // Half of the new nodes are offered for eviction at once; the rest stay until
            // StopGcAndEvictAllDgsNodes.
            if (rng() % 2) node->TryEvict(false);
            break;
          }
          default:
            // Trimming keeps the root's lists bounded over four seconds and drops references, so
            // the collector has objects to free.
            if (r->refs.size() > 50) r->refs.clear();
            if (r->prefs.size() > 100) r->prefs.erase(r->prefs.begin(), r->prefs.begin() + 50);
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Runs only after every locker has joined; the zero node count checked next depends on this
  // eviction having finished.
  for (int i = 0; i < kSpaces; ++i) StopGcAndEvictAllDgsNodes(cs[i]);
  for (int i = 0; i < kSpaces; ++i) {
    EXPECT_EQ(GetNumDgNodes(cs[i]), 0u);
    Destroy(cs[i]);
  }
  EXPECT_GT(evicted.load(), 0);
}

}  // namespace
}  // namespace norv::test
