// The B+ tree through its application-level names: element types given as TypeInfo, the size
// and member accessors of CalculatedBTreeTypeInfo, the entry-level operations on packed
// entries, the free BTreeTypeInfo serialisation forms, and cref<void> references stored in a
// tree and read back after the store is reopened.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "containers/btree_test_util.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/type_info.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

using test::Describe;
using test::InPSpace;
using test::Make;

// Each test starts from a newly created store file in its own temporary directory, with a single
// PSpace named "api". Reopen() writes the dirty objects out before closing, so what a test built
// is on disk when the store is opened again with OM_OPEN_EXISTING; the tests then reach their
// objects again through PSpace roots.
class BTreeDocumentedApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BPlusTree::RegisterClasses();
    path_ = dir_.File("api.lss");
    store_ = test::OpenStore(path_, OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("api", OM_CREATE_NEW);
  }
  void TearDown() override {
    // store_ stays null if SetUp failed before the store was opened, and then there is nothing to
    // close.
    if (store_ != nullptr) store_->Close();
  }
  void Reopen() {
    // Dirty objects are written before Close(), so the reopened store sees everything the test
    // created.
    ps_->WriteDirtyObjectsToLss(false);
    store_->Close();
    store_ = test::OpenStore(path_, OM_OPEN_EXISTING);
    ps_ = store_->OpenPSpace("api", OM_OPEN_EXISTING);
  }
  // Set() on a description needs a thread store (see TypeInfoNeedsAThreadStoreToAssignAnId), so
  // Type<T>() is only called inside an InPSpace scope.
  template <class T>
  static TypeInfo Type() {
    TypeInfo ti;
    ti.Set(Describe<T>());
    return ti;
  }

  test::TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
};

// Raw, suitably aligned memory for n packed entries of `size` bytes.
struct EntryBuffer {
  // Rounds n * size bytes up to whole max_align_t words. For example, with 4 entries of 40 bytes
  // and a 16-byte max_align_t, 160 / 16 + 1 gives 11 words (176 bytes); the +1 covers the
  // remainder that the division drops. The vector only owns raw words, so the caller constructs
  // and destroys the entries in it.
  EntryBuffer(std::int64_t n, std::int64_t size)
      : words(static_cast<std::size_t>(n * size) / sizeof(std::max_align_t) + 1) {}
  // Entries are packed with a stride of `size`. There is no bounds check, so i must stay below the
  // n given at construction.
  void* at(std::int64_t i, std::int64_t size) {
    return reinterpret_cast<std::uint8_t*>(words.data()) + i * size;
  }
  std::vector<std::max_align_t> words;
};

// The Archive is closed in an inner scope so that it is destroyed before `bytes` is returned, and
// whatever it finishes on destruction is already in the vector.
VectorOfByte Bytes(const std::function<void(Archive&)>& write) {
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    write(ar);
  }
  return bytes;
}

// Counts only the non-null references it is shown; null ones are visited but not counted.
class CountingPrefVisitor final : public IPrefVisitor {
 public:
  void VisitPref(const prefbase& r) override {
    if (r) ++nonNull;
  }
  int nonNull = 0;
};

TEST_F(BTreeDocumentedApiTest, TypeInfoIdsAndTreesDeclaredThroughThem) {
  InPSpace in(ps_);
  TypeInfo key = Type<std::int64_t>();
  const TypeInfo payload = Type<xstring>();
  // Ids are assigned in order of first use, once per description.
  EXPECT_EQ(key.GetTypeOpsId(), 1);
  EXPECT_EQ(payload.GetTypeOpsId(), 2);
  // Asking again for a description that already has an id reuses that id, 1, instead of assigning
  // a new one.
  EXPECT_EQ(Type<std::int64_t>().GetTypeOpsId(), 1);
  const ReflectionByteCodeValue int64 = Describe<std::int64_t>();
  EXPECT_EQ(key.GetTypeOps(), FindTypeOps(int64.AsReflectionByteCode()));
  EXPECT_TRUE(payload.GetReflectionByteCodeValue() == Describe<xstring>());
  // Set(id) forgets the cached operations and resolves the new id on use.
  key.Set(payload.GetTypeOpsId());
  EXPECT_EQ(key.GetTypeOps(), payload.GetTypeOps());
  // Switching back to id 1 resolves to the int64 operations again, whose size is 8.
  key.Set(1);
  EXPECT_EQ(key.GetTypeOps()->size, sizeof(std::int64_t));
  // Constructing with an id that was never assigned does not fail; the lookup throws only when the
  // operations are first used.
  TypeInfo unknown(99);
  EXPECT_THROW(unknown.GetTypeOps(), BadTypeOpsIdException);
  TypeInfo unregistered;
  EXPECT_THROW(unregistered.Set(ReflectionByteCodeValue::Named("test::NoSuchType")),
               TypeOpsNotFoundException);

  BPlusTree* map = BPlusTree::New(ps_->GetCSpace(), BTreeTypeInfo(key, payload));
  ps_->AddRoot("map", map->AsIPersistable());
  BPlusTree* set = BPlusTree::New(ps_->GetCSpace(), BTreeTypeInfo(payload));
  ps_->AddRoot("set", set->AsIPersistable());
  EXPECT_FALSE(map->IsSet());
  EXPECT_TRUE(set->IsSet());
  // Every key is distinct and Make<xstring> gives a distinct string for each i, so every insert
  // into the map and the set is new and returns true.
  for (std::int64_t i = 0; i < 150; ++i) {
    const xstring v = Make<xstring>(i);
    ASSERT_TRUE(map->Insert(&i, &v, false));
    ASSERT_TRUE(set->Insert(&v));
  }
  const std::int64_t k = 77;
  EXPECT_EQ(test::As<xstring>(map->rFind(&k)), Make<xstring>(77));
  EXPECT_EQ(set->size(), 150);
  EXPECT_NO_THROW(map->Validate());
  EXPECT_NO_THROW(set->Validate());
}

// There is no InPSpace here, so no thread store exists; Set() throws and the id stays 0, meaning
// unassigned.
TEST_F(BTreeDocumentedApiTest, TypeInfoNeedsAThreadStoreToAssignAnId) {
  TypeInfo ti;
  EXPECT_THROW(ti.Set(Describe<std::int64_t>()), NorvSystemException);
  EXPECT_EQ(ti.GetTypeOpsId(), 0);
}

TEST_F(BTreeDocumentedApiTest, SizesAndMemberAccessorsWalkALeaf) {
  InPSpace in(ps_);
  BPlusTree* t =
      BPlusTree::New(ps_->GetCSpace(), BTreeTypeInfo(Type<std::int64_t>(), Type<xstring>()));
  AddGcRoot(ps_->GetCSpace(), t->AsIObject());
  const CalculatedBTreeTypeInfo& c = t->GetCalculatedBTreeTypeInfo();
  // The payload and the child reference follow the key; entries hold them whole.
  EXPECT_GE(GetPayloadOffset(c), GetKeySize(c));
  EXPECT_GE(GetKeyAndPayloadSize(c), GetPayloadOffset(c) + GetPayloadSize(c));
  EXPECT_GE(GetCrefOffset(c), GetKeySize(c));
  EXPECT_GE(GetKeyAndCrefSize(c), GetCrefOffset(c) + 24);

  for (std::int64_t i = 0; i < 10; ++i) {
    const xstring v = Make<xstring>(i);
    t->Insert(&i, &v, false);
  }
  // The 10 entries fit in the first leaf, as the next assertion requires, so entry i of that leaf
  // holds key i.
  LeafNode* leaf = t->begin().leaf();
  ASSERT_EQ(leaf->count, 10);
  for (std::int64_t i = 0; i < leaf->count; ++i) {
    const void* e = GetEntry(c, static_cast<const LeafNode*>(leaf), i);
    EXPECT_EQ(test::As<std::int64_t>(member_key(e)), i);
    EXPECT_EQ(test::As<xstring>(member_payload(c, e)), Make<xstring>(i));
  }
  // An entry built with the helpers goes in through insert().
  EntryBuffer b(1, GetKeyAndPayloadSize(c));
  void* e = b.at(0, GetKeyAndPayloadSize(c));
  const std::int64_t k = 42;
  const xstring v = "forty-two, a payload too long for the inline buffer of a string";
  // The key is copy-constructed in one step, while the payload is default-constructed and then
  // assigned. The slot must be constructed before AssignPayload can write to it.
  CopyConstructKey(c, member_key(e), &k);
  ConstructPayload(c, member_payload(c, e));
  AssignPayload(c, member_payload(c, e), &v);
  const std::pair<BPlusTree::Iterator, bool> r = t->insert(e);
  // The local entry is destroyed right after insert(), yet the tree's entry still reads back v, so
  // the tree does not rely on b's storage.
  DestructLeafEntry(c, e);
  ASSERT_TRUE(r.second);
  EXPECT_EQ(test::As<xstring>(member_payload(c, r.first.const_deref())), v);
  EXPECT_EQ(t->count(&k), 1);
}

TEST_F(BTreeDocumentedApiTest, LeafEntriesCompareStoreAndMove) {
  InPSpace in(ps_);
  const BTreeTypeInfo mapTypes(Type<std::int64_t>(), Type<xstring>());
  const BTreeTypeInfo setTypes(Type<std::int64_t>());
  const CalculatedBTreeTypeInfo& c = mapTypes.GetCalculatedBTreeTypeInfo();
  const CalculatedBTreeTypeInfo& s = setTypes.GetCalculatedBTreeTypeInfo();
  const std::int64_t size = GetKeyAndPayloadSize(c);
  constexpr std::int64_t n = 4;
  EntryBuffer a(n, size);
  ConstructArrayOfKeyAndPayload(c, a.at(0, size), n);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t k = i / 2;  // keys 0, 0, 1, 1
    // The payloads alternate between Make(3), which is "k3" followed by the long suffix, and
    // Make(4), which is "k4". The four entries are therefore (0,k3…), (0,k4), (1,k3…), (1,k4).
    const xstring v = Make<xstring>(i % 2 == 0 ? 3 : 4);
    AssignKey(c, member_key(a.at(i, size)), &k);
    AssignPayload(c, member_payload(c, a.at(i, size)), &v);
  }
  // A map orders by key, then payload; a set by key alone.
  EXPECT_TRUE(Less(c, a.at(0, size), a.at(1, size)));
  EXPECT_FALSE(Equal(c, a.at(0, size), a.at(1, size)));
  EXPECT_TRUE(Less(c, a.at(1, size), a.at(2, size)));
  EXPECT_FALSE(Less(c, a.at(2, size), a.at(1, size)));
  const std::int64_t setSize = GetKeyAndPayloadSize(s);
  // Two freshly constructed set entries hold equal keys, so neither is less than the other.
  EntryBuffer keys(2, setSize);
  ConstructArrayOfKeyAndPayload(s, keys.at(0, setSize), 2);
  EXPECT_TRUE(Equal(s, keys.at(0, setSize), keys.at(1, setSize)));
  EXPECT_FALSE(Less(s, keys.at(0, setSize), keys.at(1, setSize)));
  DestructArrayOfKeyAndPayload(s, keys.at(0, setSize), 2);

  // Keys, then payloads; read back into constructed entries.
  const VectorOfByte bytes =
      Bytes([&](Archive& ar) { SerialiseArrayOfKeyAndPayload(c, ar, a.at(0, size), n); });
  // Deserialising writes into entries that already exist, so the copy buffer is constructed first.
  EntryBuffer copy(n, size);
  ConstructArrayOfKeyAndPayload(c, copy.at(0, size), n);
  InputArchive in2(bytes.data(), bytes.size());
  DeserialiseArrayOfKeyAndPayload(c, in2, copy.at(0, size), n);
  // AtEnd() confirms the reader consumed exactly the bytes that were written, with nothing left
  // over.
  EXPECT_TRUE(in2.AtEnd());
  for (std::int64_t i = 0; i < n; ++i) EXPECT_TRUE(Equal(c, a.at(i, size), copy.at(i, size)));
  DestructArrayOfKeyAndPayload(c, copy.at(0, size), n);

  // Shift entries 0..2 up by one within the buffer (entry 3 destroyed first), then move all
  // four into another buffer; the values follow, the old slots are raw.
  DestructKeyAndPayload(c, a.at(3, size));
  ShiftLeafEntries(c, a.at(1, size), a.at(0, size), 3);
  ConstructArrayOfKeyAndPayload(c, a.at(0, size), 1);
  EntryBuffer moved(n, size);
  // After the move, a's slots are raw, so only `moved` is destroyed at the end. Destroying a as
  // well would destroy values twice.
  MoveLeafEntries(c, moved.at(0, size), a.at(0, size), n);
  const std::int64_t wantKey[] = {0, 0, 0, 1};
  const xstring wantPayload[] = {"", Make<xstring>(3), Make<xstring>(4), Make<xstring>(3)};
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_EQ(test::As<std::int64_t>(member_key(moved.at(i, size))), wantKey[i]) << i;
    EXPECT_EQ(test::As<xstring>(member_payload(c, moved.at(i, size))), wantPayload[i]) << i;
  }
  DestructArrayOfKeyAndPayload(c, moved.at(0, size), n);
}

TEST_F(BTreeDocumentedApiTest, InternalEntriesHoldChildReferences) {
  InPSpace in(ps_);
  // An empty payload TypeInfo makes this a set of strings, and the internal entries pair each key
  // with a child reference.
  const BTreeTypeInfo types(Type<xstring>(), TypeInfo());
  const CalculatedBTreeTypeInfo& c = types.GetCalculatedBTreeTypeInfo();
  test::Node* a = test::NewNode(1);
  test::Node* b = test::NewNode(2);
  // The roots make a and b persistent, so they have OIDs to serialise.
  ps_->AddRoot("a", a->AsIPersistable());
  ps_->AddRoot("b", b->AsIPersistable());
  const std::int64_t size = GetKeyAndCrefSize(c);
  EntryBuffer e(2, size);
  ConstructArrayOfKeyAndCref(c, e.at(0, size), 2);
  for (std::int64_t i = 0; i < 2; ++i) {
    const xstring k = Make<xstring>(i * 3);  // one inline, one on the heap
    AssignKey(c, member_key(e.at(i, size)), &k);
  }
  // Sets the two references in two ways, with Set() and with assignment; the visitor below must
  // see both as non-null.
  member_cref(c, e.at(0, size))->Set(a);
  *member_cref(c, e.at(1, size)) = b;

  CountingPrefVisitor refs;
  VisitPrefsInArrayOfKeyAndCref(c, refs, e.at(0, size), 2);
  EXPECT_EQ(refs.nonNull, 2);

  // Children are stored as OIDs and read back without a pointer; following them binds.
  const VectorOfByte bytes =
      Bytes([&](Archive& ar) { SerialiseArrayOfKeyAndCref(c, ar, e.at(0, size), 2); });
  EntryBuffer back(2, size);
  ConstructArrayOfKeyAndCref(c, back.at(0, size), 2);
  InputArchive rd(bytes.data(), bytes.size());
  DeserialiseArrayOfKeyAndCref(c, rd, back.at(0, size), 2);
  EXPECT_TRUE(rd.AtEnd());
  EXPECT_EQ(test::As<xstring>(member_key(back.at(0, size))), Make<xstring>(0));
  EXPECT_EQ(test::As<xstring>(member_key(back.at(1, size))), Make<xstring>(3));
  EXPECT_FALSE(member_cref(c, back.at(1, size))->GetBoundPtr());
  EXPECT_EQ(member_cref(c, back.at(0, size))->GetOid(), OID::FromValue(a->GetOid()));
  EXPECT_EQ(member_cref(c, back.at(1, size))->Get().object(), b);

  // A whole entry moves with its reference.
  EntryBuffer one(1, size);
  MoveKeyAndCref(c, one.at(0, size), back.at(1, size));
  MoveKey(c, member_key(back.at(1, size)), member_key(back.at(0, size)));
  ConstructArray(member_cref(c, back.at(1, size)), static_cast<std::size_t>(size), 1);
  CopyConstructKey(c, member_key(back.at(0, size)), member_key(one.at(0, size)));
  EXPECT_EQ(test::As<xstring>(member_key(back.at(0, size))), Make<xstring>(3));
  EXPECT_EQ(test::As<xstring>(member_key(back.at(1, size))), Make<xstring>(0));
  EXPECT_EQ(member_cref(c, one.at(0, size))->Get().object(), b);
  DestructInternalEntry(c, one.at(0, size));
  DestructKeyAndCref(c, back.at(0, size));
  DestructKeyAndCref(c, back.at(1, size));
  DestructArrayOfKeyAndCref(c, e.at(0, size), 2);
}

TEST_F(BTreeDocumentedApiTest, TypeInfoSerialisesThroughTheFreeForms) {
  InPSpace in(ps_);
  const BTreeTypeInfo map(Type<std::int64_t>(), Type<xstring>());
  const BTreeTypeInfo set(Type<xstring>());
  const VectorOfByte bytes = Bytes([&](Archive& ar) {
    ar << map;
    Serialise(ar, set);
  });
  // The free operators and the member Serialise() must write identical bytes.
  EXPECT_EQ(bytes, Bytes([&](Archive& ar) {
              map.Serialise(ar);
              set.Serialise(ar);
            }));
  // Reading replaces the ids and drops the cached sizes of the old types.
  BTreeTypeInfo a(Type<xstring>(), TypeInfo());
  BTreeTypeInfo b(Type<std::int64_t>(), Type<std::int64_t>());
  EXPECT_TRUE(a.IsSet());
  // Before reading, b's payload is an int64, so its cached payload size is 8.
  EXPECT_EQ(GetPayloadSize(b.GetCalculatedBTreeTypeInfo()), 8);
  InputArchive rd(bytes.data(), bytes.size());
  // `map` is read into a and `set` into b. Both targets change shape, a from a set to a map and b
  // from a map to a set.
  rd >> a;
  Deserialise(rd, b);
  EXPECT_TRUE(rd.AtEnd());
  EXPECT_TRUE(a.SameTypes(map));
  EXPECT_TRUE(b.SameTypes(set));
  EXPECT_EQ(GetKeySize(a.GetCalculatedBTreeTypeInfo()), 8);
  // A set has no payload, so its size is 0 and it has no payload operations.
  EXPECT_EQ(GetPayloadSize(b.GetCalculatedBTreeTypeInfo()), 0);
  EXPECT_EQ(b.GetCalculatedBTreeTypeInfo().payloadOps, nullptr);
}

TEST_F(BTreeDocumentedApiTest, CrefVoidPayloadsSurviveReopen) {
  {
    InPSpace in(ps_);
    BPlusTree* t =
        BPlusTree::New(ps_->GetCSpace(), BTreeTypeInfo(Type<std::int64_t>(), Type<prefbase>()));
    ps_->AddRoot("tree", t->AsIPersistable());
    // `other` has no root of its own; it can only reach the disk through the reference stored in
    // t.
    BPlusTree* other = BPlusTree::New(ps_->GetCSpace(), BTreeTypeInfo(Type<std::int64_t>()));
    const std::int64_t k0 = 0, k1 = 1, k2 = 2;
    other->Insert(&k0);
    cref<void> toNode(test::NewNode(100));
    cref<void> toTree;
    toTree = other;
    // A null reference is stored too, and it must read back as null after the reopen.
    const cref<void> none = nullptr;
    ASSERT_TRUE(t->Insert(&k0, &toNode, false));
    ASSERT_TRUE(t->Insert(&k1, &toTree, false));
    ASSERT_TRUE(t->Insert(&k2, &none, false));
    // Both objects became persistent through the leaf that holds the references.
    EXPECT_NE(test::As<prefbase>(t->rFind(&k0)).GetOid(), OID());
    EXPECT_NE(other->GetOid(), 0u);
  }
  Reopen();
  InPSpace in(ps_);
  auto* t = static_cast<BPlusTree*>(ps_->GetRoot("tree").object());
  const std::int64_t k0 = 0, k1 = 1, k2 = 2;
  // The payload bytes of this tree are cref<void> values, as declared through Type<prefbase>().
  const auto& toNode = *static_cast<const cref<void>*>(t->rFind(&k0));
  const auto& toTree = *static_cast<const cref<void>*>(t->rFind(&k1));
  const auto& none = *static_cast<const cref<void>*>(t->rFind(&k2));
  ASSERT_TRUE(toNode.Get());
  EXPECT_EQ(static_cast<test::Node*>(toNode.Get().object())->value, 100);
  auto* other = static_cast<BPlusTree*>(toTree.GetNotNull().object());
  EXPECT_EQ(other->size(), 1);
  EXPECT_EQ(other->count(&k0), 1);
  EXPECT_FALSE(none);

  // One reference through the archive operators: its OID alone.
  cref<void> r(other);
  const VectorOfByte bytes = Bytes([&](Archive& ar) { ar << r; });
  cref<void> back;
  InputArchive rd(bytes.data(), bytes.size());
  rd >> back;
  // Like a tree entry, a reference read through the archive operators is unbound until Get()
  // resolves its OID.
  EXPECT_FALSE(back.GetBoundPtr());
  EXPECT_EQ(back.Get().object(), other);
}

// An entry whose reference is refused (a transient object of another PSpace's space) is not
// left in the tree: it would reach an object that the tree's collector does not account for.
TEST_F(BTreeDocumentedApiTest, AnEntryOfAnotherPSpacesObjectIsRefusedAndNotInserted) {
  // A second PSpace of the same store; objects in its space are strangers to trees in ps_.
  PSpace* q = store_->OpenPSpace("q", OM_CREATE_NEW);
  cref<void> stranger;
  {
    InPSpace in(q);
    test::Node* n = test::NewNode(7);
    // The GC root keeps n alive in q's space while the other PSpace holds a reference to it.
    AddGcRoot(q->GetCSpace(), n->AsIObject());
    stranger = cref<void>(n);
  }
  {
    InPSpace in(ps_);
    BPlusTree* t =
        BPlusTree::New(ps_->GetCSpace(), BTreeTypeInfo(Type<std::int64_t>(), Type<prefbase>()));
    ps_->AddRoot("tree", t->AsIPersistable());
    const std::int64_t k0 = 0, k1 = 1;
    cref<void> mine(test::NewNode(1));
    ASSERT_TRUE(t->Insert(&k0, &mine, false));
    EXPECT_THROW(t->Insert(&k1, &stranger, false), ObjectOfAnotherPSpaceException);
    EXPECT_EQ(t->size(), 1);
    EXPECT_EQ(t->count(&k1), 0);
    // Replacing an existing entry is refused as well, and the old payload stays in place.
    EXPECT_THROW(t->Insert(&k0, &stranger, true), ObjectOfAnotherPSpaceException);
    EXPECT_EQ(test::As<prefbase>(t->rFind(&k0)).GetOid(), mine.GetOid());
    // Nor when the stranger lies further down a new sub-tree: nothing of it becomes persistent.
    test::Node* below = test::NewNode(3);
    // The stranger sits two levels below the inserted reference: deep, then below, then stranger.
    below->other = pref<IPersistable>(stranger.GetBoundPtr());
    cref<void> deep(test::NewNode(2, below));
    EXPECT_THROW(t->Insert(&k1, &deep, false), ObjectOfAnotherPSpaceException);
    EXPECT_EQ(t->size(), 1);
    EXPECT_TRUE(deep.GetOid().IsNull());
    EXPECT_EQ(below->GetOid(), 0u);
    t->Validate();
  }
  {
    InPSpace in(q);
    // The GC root is removed and the reference is cleared before q is closed.
    RemoveGcRoot(q->GetCSpace(), stranger.GetBoundPtr());
  }
  stranger = nullptr;
  q->Close();
  // After the reopen, the tree on disk still holds just the one accepted entry.
  Reopen();
  InPSpace in(ps_);
  auto* t = static_cast<BPlusTree*>(ps_->GetRoot("tree").object());
  EXPECT_EQ(t->size(), 1);
}

TEST_F(BTreeDocumentedApiTest, DeclaredValuesBecomePersistentUnderPersistentParents) {
  InPSpace in(ps_);
  const BTreeTypeInfo types(Type<std::int64_t>(), Type<prefbase>());
  const CalculatedBTreeTypeInfo& c = types.GetCalculatedBTreeTypeInfo();
  test::Node* persistentParent = test::NewNode(0);
  ps_->AddRoot("parent", persistentParent->AsIPersistable());
  test::Node* transientParent = test::NewNode(1);
  AddGcRoot(ps_->GetCSpace(), transientParent->AsIObject());

  const std::int64_t size = GetKeyAndPayloadSize(c);
  EntryBuffer e(1, size);
  ConstructArrayOfKeyAndPayload(c, e.at(0, size), 1);
  test::Node* value = test::NewNode(2);
  static_cast<prefbase*>(member_payload(c, e.at(0, size)))->Set(value->AsIPersistable());
  CountingPrefVisitor refs;
  VisitPrefsInKeyAndPayload(c, refs, e.at(0, size));
  EXPECT_EQ(refs.nonNull, 1);

  // A transient parent does not make the referenced value persistent, whether the whole entry or
  // only its payload is declared.
  DeclareKeyAndPayloadReachable(c, transientParent->AsIPersistable(), e.at(0, size));
  DeclarePayloadReachable(c, transientParent->AsIPersistable(), member_payload(c, e.at(0, size)));
  EXPECT_EQ(value->GetOid(), 0u);
  // The key is an int64 and holds no references, so declaring it under a persistent parent changes
  // nothing.
  DeclareKeyReachable(c, persistentParent->AsIPersistable(), member_key(e.at(0, size)));
  EXPECT_EQ(value->GetOid(), 0u);
  // Declaring the whole entry under a persistent parent reaches the payload reference, so value
  // gets an OID.
  DeclareKeyAndPayloadReachable(c, persistentParent->AsIPersistable(), e.at(0, size));
  EXPECT_NE(value->GetOid(), 0u);

  test::Node* later = test::NewNode(3);
  prefbase ref;
  ref.Set(later->AsIPersistable());
  // A standalone reference is declared through the payload operations directly, with no entry
  // around it.
  DeclareVariableReachable(*c.payloadOps, persistentParent->AsIPersistable(), &ref);
  EXPECT_NE(later->GetOid(), 0u);
  DestructArrayOfKeyAndPayload(c, e.at(0, size), 1);
}

}  // namespace
}  // namespace norv
