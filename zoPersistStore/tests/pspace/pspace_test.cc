// PSpaces: the directory's open modes and record, making objects persistent, named roots, and
// the write / reopen cycle of a PSpace's records.

#include <gtest/gtest.h>

#include <set>

#include "identity/oid_serialisation.h"
#include "pspace/pspace_test_util.h"
#include "residency/rot.h"
#include "writer/dos_writer.h"
#include "writer/object_flags.h"
#include "writer/pspace_dos.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::ReadRaw;
using test::TempDir;
using test::WriteRaw;

std::string MessageOf(const std::exception& e) { return e.what(); }

std::string EncodeOid(OID oid) {
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    SerialiseOid(ar, oid);
  }
  return std::string(bytes.begin(), bytes.end());
}

class PSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.File("s.lss"); }
  void TearDown() override {
    if (store_ != nullptr) store_->Close();
  }
  void Open(EOpenMode mode = OM_OPEN_ALWAYS) { store_ = OpenStore(path_, mode); }
  void Reopen() {
    store_->Close();
    store_ = OpenStore(path_, OM_OPEN_EXISTING);
  }
  // A transient node in `q`'s space, kept from its collector until Release.
  static Node* Stranger(PSpace* q) {
    InPSpace in(q);
    Node* n = NewNode(10);
    AddGcRoot(q->GetCSpace(), n->AsIObject());
    return n;
  }
  static void Release(PSpace* q, Node* stranger) {
    InPSpace in(q);
    RemoveGcRoot(q->GetCSpace(), stranger->AsIObject());
  }

  TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
};

TEST_F(PSpaceTest, RootsAndReachableObjectsSurviveReopen) {
  Open(OM_CREATE_NEW);
  PSpace* ps = store_->OpenPSpace("main", OM_CREATE_NEW);
  EXPECT_TRUE(ps->CreatedNew());
  OID rootOid;
  {
    InPSpace in(ps);
    Node* root = NewNode(1, NewNode(2, NewNode(3)));
    ASSERT_TRUE(ps->AddRoot("root", root->AsIPersistable()));
    EXPECT_FALSE(ps->AddRoot("root", NewNode(9)->AsIPersistable()));
    rootOid = OID::FromValue(root->GetOid());
    EXPECT_FALSE(rootOid.IsNull());
    // The whole transient chain became persistent, dirty, with OIDs near the root's.
    for (Node* n = root; n != nullptr; n = n->next.GetBoundPtr()) {
      EXPECT_NE(n->GetOid(), 0u);
      EXPECT_TRUE(IsPersistableDirty(n->AsIPersistable()));
      EXPECT_EQ(OID::FromValue(n->GetOid()).GetHigh(), rootOid.GetHigh());
    }
    EXPECT_TRUE(ps->HaveChangesToWriteToLss());
  }
  ps->Close();
  EXPECT_EQ(store_->GetNumPersistableObjects(), 3);  // closing wrote the chain
  Reopen();
  EXPECT_EQ(store_->GetNumPSpaces(), 1u);
  ps = store_->OpenPSpace("main", OM_OPEN_EXISTING);
  EXPECT_FALSE(ps->CreatedNew());
  {
    InPSpace in(ps);
    ptr<IPersistable> p = ps->GetRoot("root");
    ASSERT_TRUE(p);
    Node* root = p.As<Node>();
    EXPECT_EQ(OID::FromValue(root->GetOid()), rootOid);
    EXPECT_EQ(root->value, 1);
    EXPECT_EQ(root->next->value, 2);
    EXPECT_EQ(root->next->next->value, 3);
    EXPECT_EQ(root->next->next->next.Get(), nullptr);
    EXPECT_EQ(ps->GetRoot("absent"), nullptr);
    EXPECT_FALSE(ps->RemoveRoot("absent"));
    EXPECT_FALSE(ps->HaveChangesToWriteToLss());
    EXPECT_TRUE(ps->RemoveRoot("root"));
    EXPECT_TRUE(ps->HaveChangesToWriteToLss());  // a removal alone is written too
  }
  ps->Close();
  Reopen();
  ps = store_->OpenPSpace("main", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    EXPECT_EQ(ps->GetRoot("root"), nullptr);
  }
  ps->Close();
}

TEST_F(PSpaceTest, OpenModesOfTheDirectory) {
  Open(OM_CREATE_NEW);
  auto message = [&](const char* name, EOpenMode mode) {
    try {
      store_->OpenPSpace(name, mode);
    } catch (const OpenPSpaceException& e) {
      return MessageOf(e);
    }
    return std::string("opened");
  };
  EXPECT_EQ(message("a", OM_OPEN_EXISTING),
            "Could not open existing PSpace \"a\", a PSpace with that name does not exist");
  EXPECT_EQ(message("a", OM_DELETE_EXISTING),
            "Could not delete existing PSpace \"a\", a PSpace with that name does not exist");
  EXPECT_EQ(store_->GetNumPSpaces(), 0u);

  // Every other mode creates an absent name.
  PSpace* a = store_->OpenPSpace("a", OM_OPEN_EXISTING_READ_ONLY);
  EXPECT_TRUE(a->CreatedNew());
  EXPECT_EQ(message("a", OM_CREATE_NEW),
            "Could not create new PSpace \"a\", a PSpace with that name already exists");
  EXPECT_THROW(store_->OpenPSpace("a", OM_OPEN_ALWAYS), NorvSystemException);  // open already
  {
    InPSpace in(a);
    a->AddRoot("r", NewNode(5)->AsIPersistable());
  }
  a->Close();
  PSpace* empty = store_->OpenPSpace("never-written", OM_CREATE_ALWAYS);
  empty->Close();
  EXPECT_EQ(store_->GetNumPSpaces(), 2u);  // the unwritten entry still counts while open

  // An existing name opens unchanged in every mode but OM_CREATE_NEW.
  for (EOpenMode mode : {OM_CREATE_ALWAYS, OM_DELETE_EXISTING, OM_OPEN_EXISTING, OM_OPEN_ALWAYS}) {
    PSpace* again = store_->OpenPSpace("a", mode);
    EXPECT_FALSE(again->CreatedNew());
    {
      InPSpace in(again);
      ASSERT_TRUE(again->GetRoot("r"));
      EXPECT_EQ(again->GetRoot("r").As<Node>()->value, 5);
    }
    again->Close();
  }
  Reopen();
  // Only the PSpace that was written is in the stored directory.
  EXPECT_EQ(store_->GetNumPSpaces(), 1u);
  EXPECT_EQ(message("never-written", OM_OPEN_EXISTING),
            "Could not open existing PSpace \"never-written\", a PSpace with that name does not "
            "exist");
}

TEST_F(PSpaceTest, DamagedRecordsAreRefusedWithTheirOid) {
  Open(OM_CREATE_NEW);
  PSpace* ps = store_->OpenPSpace("p", OM_CREATE_NEW);
  const OID oid = ps->GetOid();
  const OID dqOid = ps->GetRoots().GetDeletionQueueOid();
  {
    InPSpace in(ps);
    ps->AddRoot("r", NewNode(1)->AsIPersistable());
  }
  ps->Close();
  store_->Close();
  store_ = nullptr;
  const std::string roots = ReadRaw(path_, oid.AsSeid());
  const std::string directory = ReadRaw(path_, Seid(1, 1));
  const std::string dq = ReadRaw(path_, dqOid.AsSeid());
  EXPECT_EQ(dq, std::string("\x02\x00\x00\x01\x00", 5));

  auto openFails = [&](const char* what) {
    store_ = OpenStore(path_, OM_OPEN_EXISTING);
    try {
      store_->OpenPSpace("p", OM_OPEN_EXISTING)->Close();
      ADD_FAILURE() << what << ": opened";
    } catch (const std::exception& e) {
      store_->Close();
      store_ = nullptr;
      return MessageOf(e);
    }
    store_->Close();
    store_ = nullptr;
    return std::string();
  };
  WriteRaw(path_, oid.AsSeid(), "<none>");
  StringStream expected;
  expected << "Dereferenced dangling OID = " << oid;
  EXPECT_EQ(openFails("missing roots"), expected.str());
  WriteRaw(path_, oid.AsSeid(), roots.substr(0, roots.size() - 1));
  EXPECT_NE(openFails("truncated roots").find("is corrupt"), std::string::npos);
  WriteRaw(path_, oid.AsSeid(), roots + "x");
  EXPECT_NE(openFails("extra bytes").find("bytes after its end"), std::string::npos);
  WriteRaw(path_, oid.AsSeid(), roots);
  WriteRaw(path_, dqOid.AsSeid(), std::string("\x01\x05", 2));
  EXPECT_NE(openFails("deque count").find("Deletion queue record"), std::string::npos);
  WriteRaw(path_, dqOid.AsSeid(), dq);

  WriteRaw(path_, Seid(1, 1), directory.substr(0, directory.size() - 2));
  EXPECT_THROW(OpenStore(path_, OM_OPEN_EXISTING), NorvSystemException);
  WriteRaw(path_, Seid(1, 1), "<none>");
  EXPECT_THROW(OpenStore(path_, OM_OPEN_EXISTING), NorvSystemException);
  // A repeated name keeps its first OID.
  WriteRaw(path_, Seid(1, 1),
           std::string("\x01\x02", 2) + directory.substr(2) + "\x01p" + EncodeOid(dqOid));
  store_ = OpenStore(path_, OM_OPEN_EXISTING);
  EXPECT_EQ(store_->GetNumPSpaces(), 1u);
  store_->OpenPSpace("p", OM_OPEN_EXISTING)->Close();
}

// OIDs come from per-PSpace batches of the store file's ids: PSpaces that allocate in turns, a
// high part that changes, and a reopen never give one id twice; without the space lock the
// batch is not touched and the caller is told.
TEST_F(PSpaceTest, OidsFromBatchesAreNeverGivenTwice) {
  Open(OM_CREATE_NEW);
  std::set<std::uint64_t> given;
  const auto allocate = [&](PSpace* ps, int n, std::uint32_t high) {
    InPSpace in(ps);
    for (int i = 0; i < n; ++i) {
      const OID oid = ps->AllocateOid(high, i % 2 == 0);
      EXPECT_EQ(oid.GetHigh(), high);
      EXPECT_TRUE(given.insert(oid.GetValue()).second) << oid.GetValue();
    }
  };
  PSpace* p = store_->OpenPSpace("p", OM_CREATE_NEW);
  PSpace* q = store_->OpenPSpace("q", OM_CREATE_NEW);
  const std::uint32_t high = p->GetOidHighForOidAllocations();
  for (int round = 0; round < 5; ++round) {
    allocate(p, 50, high);
    allocate(q, 70, high);
    allocate(p, 3, high + 1);
  }
  EXPECT_THROW(p->AllocateOid(high, false), NorvSystemException);
  p->Close();
  q->Close();
  Reopen();
  allocate(store_->OpenPSpace("p", OM_OPEN_ALWAYS), 200, high);
}

// A reference written through a pointer to a sub-tree that reaches another PSpace's object
// fails the write that traces it, with the reason, and leaves nothing of the sub-tree
// persistent; the group's other changes wait with it. Once the reference is mended, the same
// write stores everything.
TEST_F(PSpaceTest, ATraceThatMeetsAnotherPSpacesObjectFailsTheWriteUntilMended) {
  Open(OM_CREATE_NEW);
  PSpace* p = store_->OpenPSpace("p", OM_CREATE_NEW);
  PSpace* q = store_->OpenPSpace("q", OM_CREATE_NEW);
  Node* stranger = Stranger(q);
  Node* a = nullptr;
  Node* b = nullptr;
  Node* mid = nullptr;
  {
    InPSpace in(p);
    a = NewNode(1);
    p->AddRoot("a", a->AsIPersistable());
    b = NewNode(2);
    p->AddRoot("b", b->AsIPersistable());
  }
  p->WriteDirtyObjectsToLss(true);
  // Writes skip the walk for marks while the process counts none: the count follows the mark.
  const std::int64_t marks = CountTraceOnWriteFlags();
  {
    InPSpace in(p);
    mid = NewNode(5);
    mid->other = pref<IPersistable>(stranger->AsIPersistable());
    a->other = pref<IPersistable>(mid->AsIPersistable());
    p->MarkPersistableAsDirtyWithTrace(a->AsIPersistable());
    p->MarkPersistableAsDirtyWithTrace(a->AsIPersistable());  // one mark, counted once
    b->value = 22;
    p->MarkPersistableAsDirtyWithoutTrace(b->AsIPersistable());
  }
  EXPECT_EQ(CountTraceOnWriteFlags(), marks + 1);
  EXPECT_THROW(p->WriteDirtyObjectsToLss(true), ObjectOfAnotherPSpaceException);
  EXPECT_EQ(mid->GetOid(), 0u);
  EXPECT_EQ(CountTraceOnWriteFlags(), marks + 1);  // the failed trace keeps its mark
  EXPECT_THROW(p->Close(), ObjectOfAnotherPSpaceException);
  {
    InPSpace in(p);
    mid->other = pref<IPersistable>();
  }
  p->Close();
  EXPECT_EQ(CountTraceOnWriteFlags(), marks);
  Release(q, stranger);
  q->Close();
  Reopen();
  p = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  InPSpace in(p);
  EXPECT_EQ(p->GetRoot("a").As<Node>()->other.GetNotNull().As<Node>()->value, 5);
  EXPECT_EQ(p->GetRoot("b").As<Node>()->value, 22);
}

TEST_F(PSpaceTest, PersistenceRulesOfSingleObjects) {
  Open(OM_CREATE_NEW);
  PSpace* ps = store_->OpenPSpace("p", OM_CREATE_NEW);
  {
    InPSpace in(ps);
    Node* a = NewNode(1);
    Node* b = NewNode(2);
    const OID taken = ps->AllocateOid(ps->GetOidHighForOidAllocations(), true);
    ASSERT_TRUE(ps->MakeObjectPersistWithGivenOID(a->AsIPersistable(), taken, false));
    EXPECT_FALSE(ps->MakeObjectPersistWithGivenOID(b->AsIPersistable(), taken, false));
    EXPECT_EQ(b->GetOid(), 0u);
    EXPECT_FALSE(IsPersistableDirty(b->AsIPersistable()));
    EXPECT_EQ(ps->BindObject(taken).object(), a);

    // Reachability: only from a persistent object to a transient one.
    const std::uint32_t low = ps->GetAffiliateOidLow();
    ps->DeclareReachable(b->AsIPersistable(), NewNode(3)->AsIPersistable(), false);
    EXPECT_EQ(ps->GetAffiliateOidLow(), low);
    ps->DeclareReachable(a->AsIPersistable(), a->AsIPersistable(), false);
    EXPECT_EQ(ps->GetAffiliateOidLow(), low);
    ps->DeclareReachable(a->AsIPersistable(), b->AsIPersistable(), false);
    EXPECT_EQ(ps->GetAffiliateOidLow(), taken.GetLow());
    EXPECT_NE(b->GetOid(), 0u);

    // Two references to one transient object stay equal when it becomes persistent.
    Node* c = NewNode(4);
    cref<Node> r1(c), r2(c);
    EXPECT_TRUE(r1 == r2);
    EXPECT_EQ(r1.GetTransient().object(), c);
    ps->MakeObjectPersist(c->AsIPersistable(), false);
    EXPECT_TRUE(r1 == r2);
    EXPECT_EQ(r1.GetOid(), OID::FromValue(c->GetOid()));
    EXPECT_EQ(r1.GetTransient(), nullptr);

    // A permanently deleted object no longer binds but stays in memory.
    const OID cOid = OID::FromValue(c->GetOid());
    ps->SyncPermanentlyDeleteObject(c->AsIPersistable());
    EXPECT_THROW(ps->BindObject(cOid), DerefDanglingOidException);
    EXPECT_EQ(ps->TryBindObject(cOid), nullptr);
    EXPECT_EQ(ps->BindObjectIfMemoryResident(cOid), nullptr);
    EXPECT_EQ(c->value, 4);
    ps->AddRoot("a", a->AsIPersistable());
  }
  const OID aOid = ps->GetRoots().GetOid();
  (void)aOid;
  ps->WriteDirtyObjectsToLss(true);
  EXPECT_FALSE(ps->HaveChangesToWriteToLss());
  ps->Close();
}

// An object gets one OID, from the PSpace whose space it lies in: a second OID would leave the
// first table entry pointing at the object after it is freed, and an object of another PSpace's
// space is freed by that space's collector while this PSpace still holds it.
TEST_F(PSpaceTest, AnObjectGetsOneOidFromThePSpaceOfItsSpace) {
  Open(OM_CREATE_NEW);
  PSpace* p = store_->OpenPSpace("p", OM_CREATE_NEW);
  PSpace* q = store_->OpenPSpace("q", OM_CREATE_NEW);
  Node* stranger = Stranger(q);  // transient, in q's space
  {
    InPSpace in(p);
    Node* a = NewNode(1);
    p->AddRoot("a", a->AsIPersistable());
    const OID first = OID::FromValue(a->GetOid());
    try {
      p->MakeObjectPersist(a->AsIPersistable(), false);
      ADD_FAILURE() << "a second OID was given";
    } catch (const ObjectAlreadyPersistentException& e) {
      EXPECT_EQ(e.GetOid(), first);
      EXPECT_NE(MessageOf(e).find("already persistent"), std::string::npos) << MessageOf(e);
    }
    const OID spare = p->AllocateOid(p->GetOidHighForOidAllocations(), true);
    EXPECT_THROW(p->MakeObjectPersistWithGivenOID(a->AsIPersistable(), spare, false),
                 ObjectAlreadyPersistentException);
    EXPECT_EQ(OID::FromValue(a->GetOid()), first);
    EXPECT_EQ(p->BindObject(first).object(), a);
    EXPECT_EQ(p->TryBindObject(spare), nullptr);

    // Assigned into a reference of one of p's objects, q's object is refused with both names,
    // and the reference keeps its value.
    try {
      AssignPref(a->AsIObject(), a->other, pref<IPersistable>(stranger->AsIPersistable()));
      ADD_FAILURE() << "an object of q's space became persistent in p";
    } catch (const ObjectOfAnotherPSpaceException& e) {
      EXPECT_EQ(e.GetObjectPSpace(), "q");
      EXPECT_EQ(e.GetTargetPSpace(), "p");
      EXPECT_NE(MessageOf(e).find("PSpace \"q\""), std::string::npos) << MessageOf(e);
    }
    EXPECT_EQ(stranger->GetOid(), 0u);
    EXPECT_THROW(p->MakeObjectPersist(stranger->AsIPersistable(), true),
                 ObjectOfAnotherPSpaceException);
    EXPECT_EQ(stranger->GetOid(), 0u);

    // Deleted through p, q's object would go on binding in q's table: refused, nothing changes.
    EXPECT_THROW(p->SyncPermanentlyDeleteObject(stranger->AsIPersistable()), NorvSystemException);
    EXPECT_FALSE(IsPermanentlyDeleted(stranger->AsIPersistable()));
  }

  Release(q, stranger);
  // Lookups of no space and clearing the thread's PSpace do not throw.
  EXPECT_EQ(GetPSpaceOfCSpace(nullptr), nullptr);
  SetTlsForPSpace(p);
  SetTlsForPSpace(nullptr);
  EXPECT_EQ(GetThreadPSpace(), nullptr);
  EXPECT_EQ(GetThreadCSpace(), nullptr);
  p->Close();
  q->Close();
}

// A reference assignment that is refused (its new target lies in another PSpace's space) leaves
// the reference as it was, so its old target stays reachable and must not be dropped: deleted
// while still referenced, it would be lost to the owner that keeps pointing at it. A refused
// named root leaves no entry behind.
TEST_F(PSpaceTest, ARefusedAssignmentKeepsItsOldTargetStored) {
  Open(OM_CREATE_NEW);
  PSpace* p = store_->OpenPSpace("p", OM_CREATE_NEW);
  PSpace* q = store_->OpenPSpace("q", OM_CREATE_NEW);
  Node* stranger = Stranger(q);
  OID kept;
  {
    InPSpace in(p);
    Node* a = NewNode(1);
    p->AddRoot("a", a->AsIPersistable());
    AssignPref(a->AsIObject(), a->other, pref<IPersistable>(NewNode(2)->AsIPersistable()));
    kept = a->other.GetOid();
    ASSERT_FALSE(kept.IsNull());
    EXPECT_THROW(
        AssignPref(a->AsIObject(), a->other, pref<IPersistable>(stranger->AsIPersistable())),
        ObjectOfAnotherPSpaceException);
    EXPECT_EQ(a->other.GetOid(), kept);
  }
  {
    // Nor does a named root take it: the name stays free.
    InPSpace in(p);
    EXPECT_THROW(p->AddRoot("stranger", stranger->AsIPersistable()),
                 ObjectOfAnotherPSpaceException);
    EXPECT_EQ(p->GetRoot("stranger"), nullptr);
    EXPECT_EQ(stranger->GetOid(), 0u);
  }
  p->WriteDirtyObjectsToLss(true);
  while (store_->GetDosWriter().DeleteSomeObjects()) {
  }
  Release(q, stranger);
  q->Close();
  p->Close();
  Reopen();
  p = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  InPSpace in(p);
  Node* a = p->GetRoot("a").As<Node>();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->other.GetOid(), kept);
  const ptr<IPersistable> target = p->TryBindObject(kept);
  ASSERT_TRUE(target) << "the old target was deleted while the reference still held it";
  EXPECT_EQ(target.As<Node>()->value, 2);
  EXPECT_EQ(p->GetRoot("stranger"), nullptr);
  EXPECT_TRUE(p->AddRoot("stranger", NewNode(3)->AsIPersistable()));
}

// A new sub-tree refused at some depth (an object of another PSpace's space below its top)
// leaves none of its objects persistent: made persistent and then left unreferenced by the
// refused change, they would be stored and never deleted. Once the stranger is gone, the same
// objects are adopted as if nothing had happened.
TEST_F(PSpaceTest, ASubTreeRefusedBelowItsTopLeavesNothingPersistent) {
  Open(OM_CREATE_NEW);
  PSpace* p = store_->OpenPSpace("p", OM_CREATE_NEW);
  PSpace* q = store_->OpenPSpace("q", OM_CREATE_NEW);
  Node* stranger = Stranger(q);
  OID topOid;
  {
    InPSpace in(p);
    Node* a = NewNode(1);
    p->AddRoot("a", a->AsIPersistable());
    const std::size_t resident = p->GetRot().GetNumResidentObjects();
    const std::int64_t dirty = p->GetDos().GetNumDirtyObjects();
    Node* bottom = NewNode(7);
    Node* top = NewNode(5, NewNode(6, bottom));
    AddGcRoot(p->GetCSpace(), top->AsIObject());
    bottom->other = pref<IPersistable>(stranger->AsIPersistable());
    const auto expectNothingPersistent = [&](const char* what) {
      for (Node* n = top; n != nullptr; n = n->next.GetBoundPtr()) {
        EXPECT_EQ(n->GetOid(), 0u) << what << ": node " << n->value;
        EXPECT_FALSE(IsPersistableDirty(n->AsIPersistable())) << what << ": node " << n->value;
      }
      EXPECT_EQ(p->GetRot().GetNumResidentObjects(), resident) << what;
      EXPECT_EQ(p->GetDos().GetNumDirtyObjects(), dirty) << what;
    };
    EXPECT_THROW(AssignPref(a->AsIObject(), a->other, pref<IPersistable>(top->AsIPersistable())),
                 ObjectOfAnotherPSpaceException);
    EXPECT_EQ(a->other.GetBoundPtr(), nullptr);
    expectNothingPersistent("AssignPref");
    EXPECT_THROW(p->AddRoot("top", top->AsIPersistable()), ObjectOfAnotherPSpaceException);
    EXPECT_EQ(p->GetRoot("top"), nullptr);
    expectNothingPersistent("AddRoot");
    EXPECT_THROW(p->MakeObjectPersist(top->AsIPersistable(), true), ObjectOfAnotherPSpaceException);
    expectNothingPersistent("MakeObjectPersist");

    bottom->other = pref<IPersistable>();
    AssignPref(a->AsIObject(), a->other, pref<IPersistable>(top->AsIPersistable()));
    RemoveGcRoot(p->GetCSpace(), top->AsIObject());
    topOid = a->other.GetOid();
    ASSERT_FALSE(topOid.IsNull());
  }
  p->WriteDirtyObjectsToLss(true);
  Release(q, stranger);
  q->Close();
  p->Close();
  Reopen();
  p = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  InPSpace again(p);
  Node* n = p->BindObject(topOid).As<Node>();
  std::vector<std::int64_t> values;
  for (; n != nullptr; n = n->next.Get()) values.push_back(n->value);
  EXPECT_EQ(values, (std::vector<std::int64_t>{5, 6, 7}));
}

TEST_F(PSpaceTest, BootstrapFindsOrCreatesTheRootOfItsClass) {
  Open(OM_CREATE_NEW);
  PSpace* ps = store_->OpenPSpace("p", OM_CREATE_NEW);
  Node* created = nullptr;
  {
    DeclareThreadPSpace context(ps);
    created = static_cast<Node*>(BootstrapPSpaceRoot(Node::Class(), "top"));
    ASSERT_NE(created, nullptr);
    EXPECT_NE(created->GetOid(), 0u);
    EXPECT_EQ(BootstrapPSpaceRoot(Node::Class(), "top"), created);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    EXPECT_TRUE(AddPSpaceRoot("plain", NewNode(3)->AsIPersistable()));
    created->value = 42;
    MarkPersistentAsDirtyWithoutTrace(created->AsIPersistable());
  }
  const OID oid = OID::FromValue(created->GetOid());
  ps->Close();
  Reopen();
  ps = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  {
    DeclareThreadPSpace context(ps);
    Node* found = static_cast<Node*>(BootstrapPSpaceRoot(Node::Class(), "top"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(OID::FromValue(found->GetOid()), oid);
    EXPECT_EQ(found->value, 42);
    // A root of another class is not handed out as this one.
    EXPECT_EQ(BootstrapPSpaceRoot(test::Other::Class(), "top"), nullptr);
  }
  ps->Close();
}

TEST_F(PSpaceTest, SuppliedSpaceIsAdoptedAndDestroyedAtClose) {
  Open(OM_CREATE_NEW);
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  PSpace* ps = store_->OpenPSpace("p", OM_CREATE_NEW, cs);
  EXPECT_EQ(ps->GetCSpace(), cs);
  EXPECT_EQ(GetPSpaceOfCSpace(cs), ps);
  {
    InPSpace in(ps);
    Node* n = NewNode(1);
    EXPECT_EQ(GetAssociatedPSpace(n->AsIObject()), ps);
    EXPECT_EQ(GetAssociatedPersistStore(n->AsIObject()), store_);
    EXPECT_EQ(GetThreadPersistStore(), store_);
    ps->AddRoot("n", n->AsIPersistable());
  }
  ps->Close();  // destroys cs as well
  EXPECT_EQ(GetThreadPersistStore(), nullptr);
}

TEST_F(PSpaceTest, TransferMovesObjectsAndPendingChanges) {
  Open(OM_CREATE_NEW);
  PSpace* to = store_->OpenPSpace("to", OM_CREATE_NEW);
  PSpace* from = store_->OpenPSpace("from", OM_CREATE_NEW);
  OID moved;
  OID deleted;
  {
    CSpace* both[] = {to->GetCSpace(), from->GetCSpace()};
    LockMultipleCSpaces(both, 2, CSLM_WRITE);
    {
      DeclareThreadPSpace context(from);
      Node* n = NewNode(5);
      from->AddRoot("n", n->AsIPersistable());
      moved = OID::FromValue(n->GetOid());
      Node* gone = NewNode(6);
      from->AddRoot("gone", gone->AsIPersistable());
      deleted = OID::FromValue(gone->GetOid());
      from->RemoveRoot("gone");
      from->SyncPermanentlyDeleteObject(gone->AsIPersistable());
    }
    to->Transfer(*from);
    {
      DeclareThreadPSpace context(to);
      // A deleted object stays deleted in its new table.
      EXPECT_EQ(to->BindObjectIfMemoryResident(deleted), nullptr);
      EXPECT_EQ(to->TryBindObject(deleted), nullptr);
      ptr<IPersistable> p = to->BindObjectIfMemoryResident(moved);
      ASSERT_TRUE(p);
      EXPECT_EQ(GetAssociatedPSpace(p), to);
      EXPECT_TRUE(to->HaveChangesToWriteToLss());
      EXPECT_EQ(from->GetRoots().GetNumRoots(), 0u);
      to->AddRoot("moved", p);
    }
    UnlockMultipleCSpaces(both, 2);
  }
  // One group: both sides of the move go into one store-file transaction.
  const std::int64_t commits = store_->GetLss()->GetStats().numCommits;
  to->WriteDirtyObjectsToLss(false);
  EXPECT_FALSE(from->HaveChangesToWriteToLss());
  EXPECT_EQ(store_->GetLss()->GetStats().numCommits, commits + 1);
  SynchronousGc(to->GetCSpace());  // the moved object stays: it is a root
  from->Close();
  to->Close();
  Reopen();
  to = store_->OpenPSpace("to", OM_OPEN_EXISTING);
  {
    InPSpace in(to);
    EXPECT_EQ(to->GetRoot("moved").As<Node>()->value, 5);
  }
  to->Close();
}

}  // namespace
}  // namespace norv
