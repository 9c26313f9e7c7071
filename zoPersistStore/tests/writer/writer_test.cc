// The writer: the background thread and its period, transaction groups written as one store
// transaction, and nothing lost when a PSpace closes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "deletion/deletion_queue.h"
#include "pspace/pspace_test_util.h"
#include "writer/dos_writer.h"
#include "writer/object_flags.h"
#include "writer/pspace_dos.h"
#include "writer/pspace_txn_group_mgr.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

// This polls up to 500 times at 10 ms, about 5 s in all, and returns the result of one last check.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A persistable object whose Serialise throws while `fail` is set.
class Flaky : public PersistableObject<Flaky> {
  NORV_REFLECTED_CLASS(Flaky, "test::Flaky")

 public:
  // This throws only while `fail` is set. The test sets it around a single write and clears it
  // before the retry.
  void Serialise(Archive&) const {
    if (fail) throw NorvSystemException("Flaky: cannot serialise");
  }
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}

  static inline bool fail = false;
};

// The writer starts with a 1000 ms period, here shortened to 20 ms. The test waits until the
// background thread has written the new root. Then it checks that a close with a 60 s period still
// returns within 5 s, and that the reopened store holds the last value.
TEST(WriterTest, BackgroundThreadWritesEachPeriodAndStopsPromptly) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW, true);
  EXPECT_EQ(store->GetDosPeriod(), 1000);
  store->SetDosPeriod(20);
  EXPECT_EQ(store->GetDosPeriod(), 20);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  Node* n = nullptr;
  {
    InPSpace in(ps);
    n = NewNode(7);
    ps->AddRoot("n", n->AsIPersistable());
  }
  EXPECT_TRUE(WaitUntil([&] {
    InPSpace in(ps);
    return !ps->HaveChangesToWriteToLss();
  }));
  {
    InPSpace in(ps);
    EXPECT_FALSE(IsPersistableDirty(n->AsIPersistable()));
    // The field is set directly, not through AssignValue, so the object is marked dirty by hand on
    // the next line.
    n->value = 8;
    ps->MarkPersistableAsDirtyWithoutTrace(n->AsIPersistable());
  }
  EXPECT_EQ(store->GetNumPersistableObjects(), 1);  // writes the change first
  ps->Close();
  // With a 60 s period, the 5 s bound below shows that closing the store does not wait for the
  // writer's next cycle.
  store->SetDosPeriod(60000);
  const auto start = std::chrono::steady_clock::now();
  store->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    EXPECT_EQ(ps->GetRoot("n").As<Node>()->value, 8);
  }
  store->Close();  // closes the open PSpace too
}

TEST(WriterTest, AGroupIsWrittenInOneStoreTransaction) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* a = store->OpenPSpace("a", OM_CREATE_NEW);
  PSpace* b = store->OpenPSpace("b", OM_CREATE_NEW);
  PSpace* c = store->OpenPSpace("c", OM_CREATE_NEW);
  for (PSpace* ps : {a, b, c}) {
    InPSpace in(ps);
    ps->AddRoot("r", NewNode(1)->AsIPersistable());
  }
  PSpaceTxnGroupMgr& groups = store->GetPSpaceTxnGroupMgr();
  EXPECT_TRUE(groups.MergeTwoPSpaceTxnGroups(a, b));
  // Once a and b share a group, merging them again in either order, or merging a with itself,
  // returns false.
  EXPECT_FALSE(groups.MergeTwoPSpaceTxnGroups(b, a));
  EXPECT_FALSE(groups.MergeTwoPSpaceTxnGroups(a, a));
  const std::int64_t before = store->GetLss()->GetStats().numCommits;
  // Both a and b are written, and the commit count rises by exactly one.
  a->WriteDirtyObjectsToLss(false);
  EXPECT_EQ(store->GetLss()->GetStats().numCommits, before + 1);
  EXPECT_FALSE(a->HaveChangesToWriteToLss());
  EXPECT_FALSE(b->HaveChangesToWriteToLss());  // written with a
  EXPECT_TRUE(c->HaveChangesToWriteToLss());
  EXPECT_TRUE(groups.MergeTwoPSpaceTxnGroups(a, b));  // the group was dissolved
  b->WriteDirtyObjectsToLss(false);                   // nothing pending: nothing written
  EXPECT_EQ(store->GetLss()->GetStats().numCommits, before + 1);
  // Only c still has changes, so closing all three adds one commit.
  for (PSpace* ps : {a, b, c}) ps->Close();
  EXPECT_EQ(store->GetLss()->GetStats().numCommits, before + 2);
  store->Close();
}

// A record that cannot be made abandons the write: every object of the set, also those whose
// records were made before it, is dirty and queued again, and the next write stores them all.
TEST(WriterTest, AFailedRecordQueuesTheWholeSetAgain) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  Flaky::Class();
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  Node* root = nullptr;
  {
    InPSpace in(ps);
    root = NewNode(0);
    ps->AddRoot("r", root->AsIPersistable());
  }
  ps->WriteDirtyObjectsToLss(false);
  // The root is listed first because linking node 1 to it below makes it dirty again.
  std::vector<ptr<IPersistable>> queued{root->AsIPersistable()};
  {
    // Queued in order: root, nodes 1 to 3, the flaky object, nodes 4 and 5.
    InPSpace in(ps);
    Node* prev = root;
    // The loop builds the chain root → 1 → … → 5, with the Flaky object hung off node 3. That
    // gives 7 queued objects: the root, 5 nodes and Flaky.
    for (int i = 1; i <= 5; ++i) {
      Node* n = NewNode(i);
      AssignPref(prev->AsIObject(), prev->next, cref<Node>(n));
      queued.push_back(n->AsIPersistable());
      if (i == 3) {
        Flaky* f = Flaky::New(nullptr);
        AssignPref(n->AsIObject(), n->other, pref<IPersistable>(f->AsIPersistable()));
        queued.push_back(f->AsIPersistable());
      }
      prev = n;
    }
  }
  Flaky::fail = true;
  EXPECT_THROW(ps->WriteDirtyObjectsToLss(false), NorvSystemException);
  Flaky::fail = false;
  {
    InPSpace in(ps);
    EXPECT_TRUE(ps->HaveChangesToWriteToLss());
    // All 7 objects are dirty again, including root and nodes 1 to 3, whose records came before
    // the failing one.
    EXPECT_EQ(ps->GetDos().GetNumDirtyObjects(), static_cast<std::int64_t>(queued.size()));
    for (const ptr<IPersistable>& p : queued) EXPECT_TRUE(IsPersistableDirty(p));
  }
  ps->WriteDirtyObjectsToLss(true);
  {
    InPSpace in(ps);
    EXPECT_FALSE(ps->HaveChangesToWriteToLss());
    for (const ptr<IPersistable>& p : queued) EXPECT_FALSE(IsPersistableDirty(p));
  }
  ps->Close();
  store->Close();

  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    std::int64_t expected = 0;
    // This walks the next links from the root. Values must run 0 to 5, and only node 3 has `other`
    // set.
    for (Node* n = ps->GetRoot("r").As<Node>(); n != nullptr;
         n = n->next ? n->next.Get() : nullptr) {
      EXPECT_EQ(n->value, expected++);
      EXPECT_EQ(static_cast<bool>(n->other), n->value == 3);
    }
    EXPECT_EQ(expected, 6);
  }
  store->Close();
}

TEST(WriterTest, DeletedObjectsLoseTheirElementAtTheNextWrite) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  OID oid;
  {
    InPSpace in(ps);
    Node* n = NewNode(1);
    ps->AddRoot("r", NewNode(0, n)->AsIPersistable());
    oid = OID::FromValue(n->GetOid());
  }
  ps->WriteDirtyObjectsToLss(true);
  {
    AutoCloser<IContiguousSerialElement> e(store->GetLss()->OpenSerialElement(oid.AsSeid()));
    EXPECT_TRUE(e);
  }
  {
    InPSpace in(ps);
    ptr<IPersistable> n = ps->BindObject(oid);
    // The synchronous delete leaves the PSpace with a change to write, which the close writes and
    // which removes the element.
    ps->SyncPermanentlyDeleteObject(n);
    EXPECT_TRUE(ps->HaveChangesToWriteToLss());
    // Requests to delete queue OIDs only; the queue record keeps them across a reopen.
    ps->AsyncPermanentlyDeleteObject(ps->GetRoot("r"));
    // The object has just been created and is still transient, so nothing is queued for it.
    ps->AsyncPermanentlyDeleteObject(NewNode(5)->AsIPersistable());  // transient: ignored
  }
  ps->Close();
  store->Close();
  // After the close, the deleted object's element is gone from the file.
  EXPECT_EQ(test::ReadRaw(path, oid.AsSeid()), "<none>");
  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  // Only the root's OID stays queued after the reopen. The transient node added nothing.
  EXPECT_EQ(ps->GetDQ().GetObjectsToDelete().size(), 1);
  EXPECT_TRUE(store->GetDosWriter().IsOnDeletionList(ps));
  ps->Close();
  // Closing the PSpace takes it off the writer's deletion list.
  EXPECT_EQ(store->GetDosWriter().GetDeletionListSize(), 0u);  // off the list before freed
  store->Close();
}

// Three threads assign 1 to 300 to their own root while the writer runs every 1 ms. After reopen,
// each root must hold 300, its last value.
TEST(WriterTest, ConcurrentMutatorsAndTheWriterLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW, true);
  store->SetDosPeriod(1);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  constexpr int kThreads = 3;
  OID oids[kThreads];
  {
    InPSpace in(ps);
    for (int t = 0; t < kThreads; ++t) {
      Node* n = NewNode(0);
      ps->AddRoot(("n" + std::to_string(t)).c_str(), n->AsIPersistable());
      oids[t] = OID::FromValue(n->GetOid());
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes. ps and oids are shared by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 300; ++i) {
        InPSpace in(ps);
        Node* n = ps->BindObject(oids[t]).As<Node>();
        AssignValue<std::int64_t>(n->AsIObject(), n->value, i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  store->Close();
  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    for (const OID oid : oids) EXPECT_EQ(ps->BindObject(oid).As<Node>()->value, 300);
  }
  store->Close();
}

}  // namespace
}  // namespace norv
