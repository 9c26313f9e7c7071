/*
 * Checks classes built on the mixins. Their reflected class registers on first use, their
 * instances answer through the IObject and IPersistable tables, and a second class under a taken
 * name is refused. The collector reaches their objects and hands each collected one to the collect
 * hook. Account fills every optional member, Note only the required ones, Tally is a plain
 * reflected object, and Impostor reuses Account's name. The second test writes an Account through
 * its table, reads it into a fresh instance, and counts what the hook receives over two
 * collections.
 */
#include <gtest/gtest.h>

#include "test_objects.h"
#include "zoObject/cspace.h"
#include "zoObject/object_mixin.h"
#include "zoObject/reflected_class.h"
#include "zoUtils/archive.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"

namespace norv::test {
namespace {

// A persistable class with every optional member.
class Account : public PersistableObject<Account> {
  NORV_REFLECTED_CLASS(Account, "norv::test::Account")

  void Serialise(Archive& ar) const { ar.WriteFixed64(static_cast<uint64_t>(balance)); }
  // Reads the one fixed 64-bit word that Serialise writes, so a negative balance such as -77
  // survives the round trip through the unsigned cast.
  void Deserialise(InputArchive& ar) { balance = static_cast<int64_t>(ar.ReadFixed64()); }
  void VisitPrefs(IPrefVisitor&) const {}
  // Reports the owner as an edge, so a rooted Account keeps its owner alive. In the second test,
  // owner survives the first collection only through this edge.
  void VisitObjects(IObjectVisitor& v) const {
    if (owner) v.VisitObject(owner->AsIObject());
  }
  bool RepresentsSubTree() const { return true; }
  // Records 1 for a local creation and 2 otherwise, so the first test can tell which flag reached
  // it.
  void OnCreate(bool local) { created = local ? 1 : 2; }

  int64_t balance = 0;
  int created = 0;
  // Not owned: the Account only points at it and hands it to the visitor.
  const Account* owner = nullptr;
};

// A persistable class with the required members only.
class Note : public PersistableObject<Note> {
  NORV_REFLECTED_CLASS(Note, "norv::test::Note")
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
};

// A plain reflected object.
class Tally : public ReflectedObject<Tally> {
  NORV_REFLECTED_CLASS(Tally, "norv::test::Tally")
  int count = 0;
};

// Another class under Account's name.
class Impostor : public PersistableObject<Impostor> {
  // Same registered name as Account but a different class and size. Once Account has registered,
  // asking for this class must throw.
  NORV_REFLECTED_CLASS(Impostor, "norv::test::Account")
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
  int64_t extra[8] = {};
};

// Filled in collection order by Record, which keeps only the raw object pointer of each object the
// hook is given.
xvector<const void*> gCollected;
void Record(ptr<IPersistable> p) { gCollected.push_back(p.object()); }

TEST(ObjectMixinTest, ClassesRegisterOnFirstUseAndCreateWorkingInstances) {
  // Null before Account::Class() is first called, since registration happens on first use. This
  // holds only if nothing earlier in the process has touched Account.
  EXPECT_EQ(TryFindReflectedClass("norv::test::Account"), nullptr);
  const ReflectedClass& cls = Account::Class();
  EXPECT_EQ(&FindReflectedClass("norv::test::Account"), &cls);
  EXPECT_EQ(cls.GetName(), "norv::test::Account");
  EXPECT_EQ(cls.GetSize(), sizeof(Account));

  ptr<IObject> obj = cls.CreateInstance();
  ASSERT_TRUE(obj);
  EXPECT_EQ(&obj.table()->GetReflectedClass(obj.object()), &cls);
  ptr<IPersistable> p = qicast<IPersistable>(obj);
  ASSERT_TRUE(p);
  // Converting to the base interface keeps the same table instead of looking one up, which the
  // next check confirms.
  ptr<IObject> back = p;  // no lookup
  EXPECT_EQ(back.table(), obj.table());
  EXPECT_TRUE(p.table()->RepresentsSubTree(p.object()));
  p.table()->OnCreate(p.object(), true);
  EXPECT_EQ(p.As<Account>()->created, 1);
  p.table()->GetPersistObjState(p.object()).oid = 42;
  EXPECT_EQ(p.As<Account>()->GetOid(), 42u);
  obj.table()->Destroy(obj.object());
  // Fails because Account already holds the name; the repeat lookup below shows that the failure
  // left Account's registration in place.
  EXPECT_THROW(Impostor::Class(), NorvSystemException);
  EXPECT_EQ(&Account::Class(), &cls);

  // Plain objects have no IPersistable; BindInterface says so.
  Tally* t = new Tally;
  EXPECT_FALSE(qicast<IPersistable>(t->AsIObject()));
  EXPECT_THROW(t->AsIObject().table()->BindInterface(t, IPersistable::Reflected()),
               InterfaceNotSupportedException);
  // For IObject, BindInterface returns the class's own object table.
  EXPECT_EQ(t->AsIObject().table()->BindInterface(t, IObject::Reflected()), &Tally::kObjectTable);
  Tally::kObjectTable.Destroy(t);

  Note* n = new Note;
  EXPECT_FALSE(n->AsIPersistable().table()->RepresentsSubTree(n));
  // Note defines no OnCreate, so the call runs the mixin's empty default and changes nothing.
  n->AsIPersistable().table()->OnCreate(n, true);  // optional: nothing
  Note::kPersistableTable.Destroy(n);
}

TEST(ObjectMixinTest, SerialisesThroughTheTableAndIsCollectedThroughTheHook) {
  SpaceFixture space;
  // The hook in place before the test is kept and put back at the end.
  PersistableCollectHook previous = SetPersistableCollectHook(&Record);
  gCollected.clear();
  Account* owner = Account::New(space.cs());
  Account* a = Account::New(space.cs());
  a->balance = -77;
  a->owner = owner;
  // Only a is rooted; owner stays reachable through a's VisitObjects alone.
  AddGcRoot(space.cs(), a->AsIObject());

  VectorOfByte bytes;
  {
    VectorOutputStream out(bytes);
    Archive ar(&out);
    a->AsIPersistable().table()->Serialise(a, ar);
  }
  ptr<IPersistable> copy = qicast<IPersistable>(Account::Class().CreateInstance());
  InputArchive in(bytes.data(), bytes.size());
  copy.table()->Deserialise(copy.object(), in);
  EXPECT_EQ(copy.As<Account>()->balance, -77);
  // Registered but not rooted and not referenced by anything, so it is the only object the first
  // collection frees.
  RegisterGcObject(space.cs(), copy);

  SynchronousGc(space.cs());
  EXPECT_EQ(gCollected, (xvector<const void*>{copy.object()}));  // owner is reached from a
  RemoveGcRoot(space.cs(), a->AsIObject());
  SynchronousGc(space.cs());
  // With the root gone, a and owner are collected as well: the earlier copy plus these two gives
  // 3, and the space is left empty.
  EXPECT_EQ(gCollected.size(), 3u);
  EXPECT_EQ(GetNumObjects(space.cs()), 0u);
  SetPersistableCollectHook(previous);
}

}  // namespace
}  // namespace norv::test
