// Automatic persistence through the runtime's change reports, and store transactions.

#include <gtest/gtest.h>

#include <thread>

#include "deletion/deletion_queue.h"
#include "pspace/pspace_test_util.h"
#include "writer/object_flags.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/type_info.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("s.lss"), OM_CREATE_NEW);
    ASSERT_NE(GetOperationCallBacks(), nullptr);  // installed by opening a store
    ps_ = OpenPSpace(store_, "p", OM_CREATE_NEW, nullptr);
  }
  void TearDown() override { store_->Close(); }

  TempDir dir_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
};

TEST_F(CallbacksTest, ChangesMarkOwnersAndReferencedObjectsBecomePersistent) {
  InPSpace in(ps_);
  Node* root = NewNode(1);
  ps_->AddRoot("root", root->AsIPersistable());
  ps_->WriteDirtyObjectsToLss(false);
  ASSERT_FALSE(IsPersistableDirty(root->AsIPersistable()));

  AssignValue<std::int64_t>(root->AsIObject(), root->value, 2);
  EXPECT_TRUE(IsPersistableDirty(root->AsIPersistable()));

  // A transient object assigned to a reference becomes persistent near its owner.
  Node* child = NewNode(3);
  AssignPref(root->AsIObject(), root->next, cref<Node>(child));
  EXPECT_EQ(root->next.GetBoundPtr(), child);
  EXPECT_NE(child->GetOid(), 0u);
  EXPECT_TRUE(IsPersistableDirty(child->AsIPersistable()));

  // Overwriting it queues the old object's sub-tree for deletion; reassigning the same
  // reference drops nothing.
  AssignPref(root->AsIObject(), root->next, cref<Node>(root->next));
  EXPECT_FALSE(ps_->GetDQ().HaveRequests());
  AssignPref(root->AsIObject(), root->next, cref<Node>());
  EXPECT_TRUE(ps_->GetDQ().HaveRequests());

  // A transient owner is changed but nothing is marked or queued.
  Node* loose = NewNode(4);
  AssignPref(loose->AsIObject(), loose->next, cref<Node>(NewNode(5)));
  EXPECT_EQ(loose->next.GetBoundPtr()->GetOid(), 0u);
  EXPECT_FALSE(IsPersistableDirty(loose->AsIPersistable()));
}

// A reference whose object was deleted cannot be bound, but the application must still be able
// to clear or replace it: dropping a reference queues its OID, it does not bind it.
TEST_F(CallbacksTest, ADanglingReferenceCanBeClearedAndReplaced) {
  OID gone;
  {
    InPSpace in(ps_);
    Node* root = NewNode(1, NewNode(2));
    Node* other = NewNode(3);
    root->other = pref<IPersistable>(other->AsIPersistable());
    ps_->AddRoot("root", root->AsIPersistable());
    gone = root->next.GetOid();
    ps_->SyncPermanentlyDeleteObject(root->next.GetBoundPtr()->AsIPersistable());
    ps_->SyncPermanentlyDeleteObject(root->other.GetBoundPtr());
  }
  ps_->Close();
  store_->Close();
  store_ = OpenStore(dir_.File("s.lss"), OM_OPEN_EXISTING);
  ps_ = OpenPSpace(store_, "p", OM_OPEN_EXISTING, nullptr);
  {
    InPSpace in(ps_);
    Node* root = static_cast<Node*>(ps_->GetRoot("root").object());
    ASSERT_NE(root, nullptr);
    EXPECT_THROW(root->next.Get(), DerefDanglingOidException);
    Node* fresh = NewNode(4);
    AssignPref(root->AsIObject(), root->next, cref<Node>(fresh));
    AssignPref(root->AsIObject(), root->other, pref<IPersistable>());
    EXPECT_EQ(root->next.GetBoundPtr(), fresh);
    EXPECT_NE(fresh->GetOid(), 0u);
    EXPECT_FALSE(root->other);
  }
  ps_->WriteDirtyObjectsToLss(true);
  ps_->Close();
  store_->Close();
  store_ = OpenStore(dir_.File("s.lss"), OM_OPEN_EXISTING);
  ps_ = OpenPSpace(store_, "p", OM_OPEN_EXISTING, nullptr);
  InPSpace in(ps_);
  Node* root = static_cast<Node*>(ps_->GetRoot("root").object());
  EXPECT_EQ(root->next->value, 4);
  EXPECT_NE(root->next.GetOid(), gone);
  EXPECT_FALSE(root->other);
}

// The end of a PSpaceTxn scope runs in a destructor: it must unlock what the scope locked and
// never throw, even when the body changed the thread's PSpace or unlocked the space itself.
TEST_F(CallbacksTest, APSpaceTxnScopeEndsCleanlyWhateverItsBodyDid) {
  auto lockableElsewhere = [this] {
    bool got = false;
    std::thread([&] {
      got = TryLock(ps_->GetCSpace(), CSLM_WRITE);
      if (got) Unlock(ps_->GetCSpace());
    }).join();
    return got;
  };
  {
    DeclareThreadPSpace context(ps_);
    {
      PSpaceTxn scope(CSLM_WRITE);
      SetThreadPSpace(nullptr);  // the body leaves another current PSpace (here none)
    }
    EXPECT_TRUE(lockableElsewhere());
  }
  {
    DeclareThreadPSpace context(ps_);
    PSpaceTxn scope(CSLM_WRITE);
    Unlock(ps_->GetCSpace());  // the scope's own unlock then fails, and is only reported
  }
  EXPECT_TRUE(lockableElsewhere());
}

TEST_F(CallbacksTest, TransactionsGroupThePSpacesTheyOpen) {
  PersistStoreTxn* txn = store_->OpenTxn(nullptr, 0);
  EXPECT_FALSE(txn->IsExclusive());
  PSpace* a = txn->OpenPSpace("a", OM_CREATE_NEW);
  PSpace* b = txn->OpenPSpace("b", OM_CREATE_NEW);
  EXPECT_TRUE(txn->IsExclusive());
  EXPECT_FALSE(txn->DestroyPSpace("a"));
  for (PSpace* ps : {a, b}) {
    DeclareThreadPSpace context(ps);
    ps->AddRoot("r", NewNode(1)->AsIPersistable());
  }
  txn->Close();
  const std::int64_t before = store_->GetLss()->GetStats().numCommits;
  a->WriteDirtyObjectsToLss(false);
  EXPECT_EQ(store_->GetLss()->GetStats().numCommits, before + 1);
  EXPECT_FALSE(b->HaveChangesToWriteToLss());  // written in the same store transaction

  // The short form locks the current PSpace; without one it locks the current space.
  {
    DeclareThreadPSpace context(a);
    PSpaceTxn scope(CSLM_WRITE);
    ASSERT_NE(scope.Get(), nullptr);
    EXPECT_TRUE(a->AddRoot("s", NewNode(2)->AsIPersistable()));
  }
  CSpace* plain = CreateCSpace(-2, GCThreadFn{});
  SetThreadCSpace(plain);
  EXPECT_EQ(OpenPSpaceTxn(CSLM_WRITE), nullptr);
  ClosePSpaceTxn(nullptr);
  SetThreadCSpace(nullptr);
  Destroy(plain);

  // The runtime's transactions on a PSpace's space open store transactions.
  BeginTransaction(a->GetCSpace());
  EXPECT_EQ(GetThreadPSpace(), a);
  EndTransaction(a->GetCSpace());
  a->Close();
  b->Close();
}

// A runtime transaction makes its PSpace the thread's current one and leaves it so; closing
// that PSpace must not leave the thread pointing at the freed PSpace and its destroyed space,
// or the thread's next call that looks for its store reads freed memory.
TEST_F(CallbacksTest, ClosingTheThreadsCurrentPSpaceLeavesTheThreadWithoutOne) {
  PSpace* a = store_->OpenPSpace("a", OM_CREATE_NEW);
  BeginTransaction(a->GetCSpace());
  EndTransaction(a->GetCSpace());
  ASSERT_EQ(GetThreadPSpace(), a);
  a->Close();
  EXPECT_EQ(GetThreadPSpace(), nullptr);
  EXPECT_EQ(GetThreadCSpace(), nullptr);
  TypeInfo ti;
  EXPECT_THROW(ti.Set(ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64)), NorvSystemException);

  // Closed inside a scope that declared it: the scope's end restores what was current before.
  PSpace* b = store_->OpenPSpace("b", OM_CREATE_NEW);
  PSpace* c = store_->OpenPSpace("c", OM_CREATE_NEW);
  {
    DeclareThreadPSpace outer(c);
    {
      DeclareThreadPSpace inner(b);
      b->CloseWithoutWriting();
      EXPECT_EQ(GetThreadPSpace(), nullptr);
    }
    EXPECT_EQ(GetThreadPSpace(), c);
  }
  c->Close();
}

}  // namespace
}  // namespace norv
