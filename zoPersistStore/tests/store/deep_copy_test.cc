// Deep copies of object graphs: persistent (also evicted) and transient sources, shared targets
// and cycles, long chains.

#include <gtest/gtest.h>

#include <set>

#include "pspace/pspace_test_util.h"
#include "writer/object_flags.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

class DeepCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("s.lss"), OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("main", OM_CREATE_NEW);
  }
  void TearDown() override { store_->Close(); }

  TempDir dir_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
};

TEST_F(DeepCopyTest, CopiesAGraphOnceWithItsSharingAndCyclesAsTransientObjects) {
  OID rootOid;
  {
    // root -> a -> b -> root (a cycle); root.other and b.other share c; a.other is transient.
    InPSpace in(ps_);
    Node* c = NewNode(3);
    Node* b = NewNode(2);
    Node* a = NewNode(1, b);
    Node* root = NewNode(0, a);
    b->next = root;
    b->other = c->AsIPersistable();
    root->other = c->AsIPersistable();
    ps_->AddRoot("root", root->AsIPersistable());
    rootOid = OID::FromValue(root->GetOid());
    Node* loose = NewNode(9);
    a->other.Set(loose->AsIPersistable());  // changed around the mutation API: stays transient
  }
  ps_->WriteDirtyObjectsToLss(false);
  SynchronousGc(ps_->GetCSpace());  // the sources are loaded again where the copy needs them

  InPSpace in(ps_);
  EXPECT_FALSE(SynchronousDeepCopyPersistableObject(nullptr));
  Node* root = ps_->BindObject(rootOid).As<Node>();
  ptr<IPersistable> copy = SynchronousDeepCopyPersistableObject(root->AsIPersistable());
  ASSERT_TRUE(copy);
  Node* r = copy.As<Node>();
  ASSERT_NE(r, root);
  Node* a = r->next.Get();
  Node* b = a->next.Get();
  Node* c = r->other.Get().As<Node>();
  Node* loose = a->other.Get().As<Node>();
  EXPECT_EQ(b->next.Get(), r);              // the cycle closes on the copy
  EXPECT_EQ(b->other.Get().As<Node>(), c);  // the shared target is copied once
  std::set<Node*> copies{r, a, b, c, loose};
  EXPECT_EQ(copies.size(), 5u);
  for (Node* n : copies) {
    EXPECT_EQ(n->GetOid(), 0u);  // never taken for its source
    EXPECT_FALSE(IsPersistableDirty(n->AsIPersistable()));
  }
  EXPECT_EQ(r->value + a->value + b->value + c->value + loose->value, 15);
  EXPECT_NE(root->next.Get(), a);  // the source is unchanged
  EXPECT_EQ(root->next.Get()->next.Get()->next.Get(), root);
}

// Copying from one PSpace into another: the copies go to the thread's current PSpace (the
// destination), while the source's evicted targets are loaded by the source's own PSpace. Loaded
// through the destination instead, they would be second instances in its table and space, cached
// in the source's references, and freed by the destination's collector while still cached.
TEST_F(DeepCopyTest, CopiesFromAnotherPSpaceLoadingTheSourceInItsOwn) {
  PSpace* dst = store_->OpenPSpace("dst", OM_CREATE_NEW);
  OID rootOid, secondOid;
  {
    InPSpace in(ps_);
    Node* root = NewNode(1, NewNode(2, NewNode(3)));
    ps_->AddRoot("root", root->AsIPersistable());
    rootOid = OID::FromValue(root->GetOid());
    secondOid = OID::FromValue(root->next.Get()->GetOid());
  }
  ps_->WriteDirtyObjectsToLss(false);
  ps_->Close();
  ps_ = store_->OpenPSpace("main", OM_OPEN_EXISTING);  // nothing of it resident
  CSpace* both[] = {ps_->GetCSpace(), dst->GetCSpace()};
  LockMultipleCSpaces(both, 2, CSLM_WRITE);
  Node* root = nullptr;
  {
    DeclareThreadPSpace source(ps_);
    root = ps_->BindObject(rootOid).As<Node>();
  }
  {
    DeclareThreadPSpace destination(dst);
    ptr<IPersistable> copy = SynchronousDeepCopyPersistableObject(root->AsIPersistable());
    ASSERT_TRUE(copy);
    EXPECT_EQ(GetAssociatedPSpace(copy), dst);
    Node* r = copy.As<Node>();
    EXPECT_EQ(r->value + r->next.Get()->value + r->next.Get()->next.Get()->value, 6);
    EXPECT_EQ(GetAssociatedPSpace(r->next.Get()->AsIPersistable()), dst);
    EXPECT_EQ(dst->BindObjectIfMemoryResident(secondOid), nullptr)
        << "the destination's table holds an object of the source";
    dst->AddRoot("copy", copy);
  }
  {
    DeclareThreadPSpace source(ps_);
    Node* second = root->next.GetBoundPtr();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetAssociatedPSpace(second->AsIPersistable()), ps_)
        << "the source's reference caches an object of another space";
    EXPECT_EQ(ps_->BindObjectIfMemoryResident(secondOid).object(), second);
  }
  UnlockMultipleCSpaces(both, 2);
  dst->WriteDirtyObjectsToLss(false);
  dst->Close();
}

TEST_F(DeepCopyTest, CopiesALongChainWithoutRecursion) {
  constexpr int kLength = 200000;
  InPSpace in(ps_);
  Node* head = nullptr;
  for (int i = 0; i < kLength; ++i) head = NewNode(i, head);
  ptr<IPersistable> copy = SynchronousDeepCopyPersistableObject(head->AsIPersistable());
  ASSERT_TRUE(copy);
  int length = 0;
  for (Node* n = copy.As<Node>(); n != nullptr; n = n->next ? n->next.Get() : nullptr) {
    EXPECT_EQ(n->value, kLength - 1 - length);
    ++length;
  }
  EXPECT_EQ(length, kLength);
}

}  // namespace
}  // namespace norv
