/*
 * Tests the dependency graph: reading an independent node inside a DGComputation links the
 * computation to the node, and changing the node invalidates the computation once, runs its
 * invalidation callback and drops all its links until it runs again. AnswerNode is such a node
 * whose value the test sets, counting its evictions in a shared int. The later tests cover the
 * collector evicting offered and unused nodes, a node keeping its container alive, evicting every
 * node on stop or destroy, address-keyed data sources, and unlinking on destruction.
 */
#include <gtest/gtest.h>

#include "test_objects.h"
#include "zoObject/cspace.h"
#include "zoObject/dg_node.h"
#include "zoUtils/norv_system_exception.h"

namespace norv::test {
namespace {

// A node whose answer a test sets, like the store's pending-load node.
class AnswerNode : public DGIndepNode {
 public:
  // `evictions` is shared by every node of a test and counts OnEvict calls; `deleteOnEvict` makes
  // the node free itself, for heap nodes whose pointer the test drops.
  explicit AnswerNode(CSpace* cs, int* evictions, bool deleteOnEvict = false)
      : DGIndepNode(cs), evictions_(evictions), deleteOnEvict_(deleteOnEvict) {}
  int Get() {
    // Records the read as a dependency of the current computation, if there is one; reads outside
    // a computation add no link.
    ReadBarrier();
    return answer_;
  }
  void Set(int v) {
    // The value is stored before OnChange, so a dependent run again after the invalidation reads
    // the new value.
    answer_ = v;
    OnChange();
  }
  int64_t ByteSize() const override { return 4; }
  xstring Name() const override { return "AnswerNode"; }
  void OnEvict() override {
    ++*evictions_;
    // `delete this` comes last, so no member is touched after the node is freed.
    if (deleteOnEvict_) delete this;
  }
  void VisitContainingObject(IObjectVisitor& v) override {
    // Reports the container's object to the visitor; the container test relies on this to keep the
    // container alive while the node is in use.
    if (container) v.VisitObject(container->obj());
  }
  Node* container = nullptr;

 private:
  int answer_ = 0;
  int* evictions_;
  bool deleteOnEvict_;
};

class DgNodeTest : public ::testing::Test {
 protected:
  CSpace* cs() { return space_.cs(); }
  SpaceFixture space_;
  int evictions_ = 0;
};

TEST_F(DgNodeTest, ChangeInvalidatesDependentsWhichRunAgain) {
  AnswerNode a(cs(), &evictions_), b(cs(), &evictions_);
  int seen = -1;
  int callbacks = 0;
  // `a` is read twice but counts as one dependency (2, not 3). After the sets it computes 3 + 4 +
  // 3 = 10.
  DGComputation sum([&] { seen = a.Get() + b.Get() + a.Get(); }, [&] { ++callbacks; });
  EXPECT_TRUE(sum.RunIfInvalid());
  EXPECT_FALSE(sum.RunIfInvalid());
  EXPECT_EQ(sum.NumDependencies(), 2u);
  EXPECT_EQ(a.NumDependents(), 1u);

  a.Set(3);
  EXPECT_FALSE(sum.IsValid());
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(sum.NumDependencies(), 0u);
  EXPECT_EQ(b.NumDependents(), 0u);  // an invalid computation holds no links
  b.Set(4);
  EXPECT_EQ(callbacks, 1);  // already invalid: not told twice
  EXPECT_TRUE(sum.RunIfInvalid());
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(sum.GetRunCount(), 2u);

  // Reads outside a computation record nothing.
  EXPECT_EQ(a.Get(), 3);
  EXPECT_EQ(a.NumDependents(), 1u);
  EXPECT_EQ(DGComputation::Current(), nullptr);
}

TEST_F(DgNodeTest, CollectorEvictsOfferedAndUnusedNodesInvalidatingDependents) {
  SetThreadCSpace(cs());
  // A null space takes the thread's space, which is set just above; three nodes of 4 bytes each
  // give the 12 bytes checked below.
  auto* offered = new AnswerNode(nullptr, &evictions_, true);
  new AnswerNode(nullptr, &evictions_, true);  // nobody will use it
  AnswerNode used(cs(), &evictions_);
  SetThreadCSpace(nullptr);
  int callbacks = 0;
  DGComputation c(
      [&] {
        offered->Get();
        used.Get();
      },
      [&] { ++callbacks; });
  c.Run();
  EXPECT_EQ(GetNumDgNodes(cs()), 3u);
  EXPECT_EQ(GetDgNodeBytes(cs()), 12);

  // Without `true`, eviction is only offered and waits for the collector, unlike the immediate
  // eviction in the container test.
  offered->TryEvict(false);
  EXPECT_TRUE(WaitForGarbageCollect(cs()));  // the offer requested a collection
  SynchronousGc(cs());
  EXPECT_EQ(evictions_, 1);  // offered; `unused` was read at construction time only
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ(used.NumDependents(), 0u);
  SynchronousGc(cs());
  EXPECT_EQ(evictions_, 3);  // now nobody depends on or read `unused` or `used`
  EXPECT_TRUE(used.IsEvicted());
  EXPECT_EQ(GetNumDgNodes(cs()), 0u);
}

TEST_F(DgNodeTest, ANodeInUseIsKeptAndItsContainerStaysAlive) {
  AnswerNode node(cs(), &evictions_);
  // While the node is in use, collections keep this container alive; once the node is evicted, the
  // next collection frees it.
  node.container = Node::In(cs());
  DGComputation c([&] { node.Get(); });
  c.Run();
  SynchronousGc(cs());
  SynchronousGc(cs());
  EXPECT_FALSE(node.IsEvicted());
  EXPECT_TRUE(Nodes().IsLive(node.container));
  node.TryEvict(true);  // immediate
  EXPECT_TRUE(node.IsEvicted());
  EXPECT_FALSE(c.IsValid());
  node.TryEvict(true);  // evicted once only
  EXPECT_EQ(evictions_, 1);
  SynchronousGc(cs());
  EXPECT_FALSE(Nodes().IsLive(node.container));
}

TEST_F(DgNodeTest, StopGcAndEvictAllAndDestroyEvictEveryNode) {
  new AnswerNode(cs(), &evictions_, true);
  AnswerNode kept(cs(), &evictions_);
  DGComputation c([&] { kept.Get(); });
  c.Run();
  // Both nodes are evicted, and the one in use invalidates its computation.
  StopGcAndEvictAllDgsNodes(cs());
  EXPECT_EQ(evictions_, 2);
  EXPECT_FALSE(c.IsValid());

  CSpace* other = CreateCSpace(-2, GCThreadFn{});
  new AnswerNode(other, &evictions_, true);
  // Destroying a space evicts the nodes left in it, which brings the count to 3.
  Destroy(other);
  EXPECT_EQ(evictions_, 3);
  SetThreadCSpace(nullptr);
  // With no space given and no thread space set, construction throws.
  EXPECT_THROW(AnswerNode(nullptr, &evictions_), NorvSystemException);
}

TEST_F(DgNodeTest, DataSourcesTrackAddressesAndEvictionFreesTheirNodes) {
  SetThreadCSpace(cs());
  int field = 1;
  int callbacks = 0;
  DataSourceReadBarrier(&field);  // no computation: no node
  EXPECT_EQ(GetNumDgNodes(cs()), 0u);
  // The node for an address is created only when the read happens inside a computation; evicting
  // the address frees the node and invalidates its dependents.
  DGComputation c([&] { DataSourceReadBarrier(&field); }, [&] { ++callbacks; });
  c.Run();
  EXPECT_EQ(GetNumDgNodes(cs()), 1u);
  DataSourceChanged(&field);
  EXPECT_EQ(callbacks, 1);
  c.Run();
  DataSourceEvict(&field);
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(GetNumDgNodes(cs()), 0u);
  DataSourceEvict(&field);    // no node: nothing
  DataSourceChanged(&field);  // no node: nothing
  EXPECT_EQ(callbacks, 2);
  SetThreadCSpace(nullptr);
}

TEST_F(DgNodeTest, DestroyingANodeOrComputationUnlinksIt) {
  auto* node = new AnswerNode(cs(), &evictions_);
  {
    DGComputation c([&] { node->Get(); });
    c.Run();
    EXPECT_EQ(node->NumDependents(), 1u);
  }
  EXPECT_EQ(node->NumDependents(), 0u);
  DGComputation c([&] { node->Get(); });
  c.Run();
  // Deleting a node invalidates its dependents and leaves them with no links.
  delete node;
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ(c.NumDependencies(), 0u);
}

}  // namespace
}  // namespace norv::test
