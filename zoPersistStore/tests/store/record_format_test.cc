// The stored bytes of the library's records: a store with one PSpace, one named root and two
// objects (the worked example of doc/format.md), a small B+ tree, and a class that declares its
// fields with the field schema the root store record keeps for it. Existing store files hold
// exactly these bytes; a change here means files written before it no longer read, so any
// difference is a format change to be made on purpose (a new schema number), never by accident.

#include <gtest/gtest.h>

#include <cstdio>

#include "pspace/pspace_test_util.h"
#include "zoPersistStore/containers/btree.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::ReadRaw;
using test::TempDir;

// Bytes as two lower-case hex digits each, separated by spaces.
std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

// The OID a reference holds.
struct FirstRef : IPrefVisitor {
  OID oid;
  void VisitPref(const prefbase& r) override {
    if (oid.IsNull()) oid = r.GetOid();
  }
};

TEST(RecordFormatTest, StoreWithOnePSpaceOneRootAndTwoObjects) {
  TempDir dir;
  const std::string path = dir.File("example.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("demo", OM_CREATE_NEW);
  OID first;
  OID second;
  {
    InPSpace in(ps);
    Node* b = NewNode(2);
    Node* a = NewNode(1, b);
    ASSERT_TRUE(ps->AddRoot("list", a->AsIPersistable()));
    first = GetOid(a->AsIPersistable());
    second = GetOid(b->AsIPersistable());
  }
  const OID pspaceOid = ps->GetOid();
  const OID queueOid = ps->GetRoots().GetDeletionQueueOid();
  store->Close();

  // The ids: (1,0) and (1,1) are the store's, then the PSpace's roots record, its deletion
  // queue beside it, then the objects in the order they became persistent.
  EXPECT_EQ(pspaceOid, OID(2, 1));
  EXPECT_EQ(queueOid, OID(3, 1));
  EXPECT_EQ(first, OID(4, 1));
  EXPECT_EQ(second, OID(5, 1));

  // Root store record: schema 2; class-id map (schema 1, one name "test::Node"); OidHigh 1 as
  // 4 bytes; type-ops map (schema 1, empty).
  EXPECT_EQ(Hex(ReadRaw(path, Seid(1, 0))), "02 01 01 0a 74 65 73 74 3a 3a 4e 6f 64 65 01 00 00 00 01 00");
  // PSpace directory: schema 1, one entry "demo" -> (1,2).
  EXPECT_EQ(Hex(ReadRaw(path, Seid(1, 1))), "01 01 04 64 65 6d 6f 01 02");
  // Roots of "demo": schema 1, one root "list" -> (1,4), then the deletion queue's OID (1,3).
  EXPECT_EQ(Hex(ReadRaw(path, pspaceOid.AsSeid())), "01 01 04 6c 69 73 74 01 04 01 03");
  // Deletion queue: schema 1, no sub-trees, no single objects.
  EXPECT_EQ(Hex(ReadRaw(path, queueOid.AsSeid())), "02 00 00 01 00");
  // Objects: class id 1, then what Node::Serialise writes (value as 8 bytes, next, other).
  EXPECT_EQ(Hex(ReadRaw(path, first.AsSeid())), "01 01 00 00 00 00 00 00 00 01 05 00");
  EXPECT_EQ(Hex(ReadRaw(path, second.AsSeid())), "01 02 00 00 00 00 00 00 00 00 00");
}

TEST(RecordFormatTest, BPlusTreeAndItsOnlyLeaf) {
  BPlusTree::RegisterClasses();
  TempDir dir;
  const std::string path = dir.File("tree.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("t", OM_CREATE_NEW);
  OID treeOid;
  OID leafOid;
  {
    InPSpace in(ps);
    const auto int64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
    const ReflectionByteCode k = int64.AsReflectionByteCode();
    BPlusTree* t = BPlusTree::New(ps->GetCSpace(), BTreeTypeInfo::ForTypes(k, &k));
    ASSERT_TRUE(ps->AddRoot("index", t->AsIPersistable()));
    for (std::int64_t key : {20, 10}) {
      std::int64_t payload = key * 100;
      t->Insert(&key, &payload, false);
    }
    treeOid = GetOid(t->AsIPersistable());
    FirstRef root;
    t->VisitPrefs(root);
    leafOid = root.oid;
  }
  store->Close();
  EXPECT_EQ(treeOid, OID(4, 1));
  EXPECT_EQ(leafOid, OID(5, 1));
  // Root store record: two class names (the tree first: it was written first) and one type
  // description, kInt64, for both key and payload.
  EXPECT_EQ(Hex(ReadRaw(path, Seid(1, 0))), "02 01 02 0f 6e 6f 72 76 3a 3a 42 50 6c 75 73 54 72 65 65 0e 6e 6f 72 76 3a 3a 4c 65 61 66"
            " 4e 6f 64 65 01 00 00 00 01 01 01 04");
  // Tree: class id 1, schema 2, key and payload type-ops id 1, size 2, first and last leaf and
  // root (1,5), height + 1 = 1.
  EXPECT_EQ(Hex(ReadRaw(path, treeOid.AsSeid())), "01 02 01 01 02 01 05 01 05 01 05 01");
  // Leaf: class id 2, schema 2, type ids, no previous or next leaf, count 2, the keys 10 and 20,
  // then the payloads 1000 and 2000 (8 bytes each, as the built-in 64-bit integer stores them).
  EXPECT_EQ(Hex(ReadRaw(path, leafOid.AsSeid())), "02 02 01 01 00 00 02 0a 00 00 00 00 00 00 00 14 00 00 00 00 00 00 00 e8 03 00 00 00 00 00"
            " 00 d0 07 00 00 00 00 00 00");
}


// A class that declares its fields: its records are declared-fields records, and the root store
// record keeps its field schema.
class Item : public PersistableObject<Item> {
  NORV_REFLECTED_CLASS(Item, "demo::Item")
  NORV_FIELDS(n, next)

 public:
  std::int32_t n = 0;
  cref<Item> next;
};

TEST(RecordFormatTest, DeclaredClassAndItsFieldSchema) {
  TempDir dir;
  const std::string path = dir.File("declared.lss");
  Item::Class();
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("demo", OM_CREATE_NEW);
  OID first;
  OID second;
  {
    InPSpace in(ps);
    Item* b = Item::New(nullptr);
    b->n = 8;
    Item* a = Item::New(nullptr);
    a->n = 7;
    a->next = b;
    ASSERT_TRUE(ps->AddRoot("item", a->AsIPersistable()));
    first = GetOid(a->AsIPersistable());
    second = GetOid(b->AsIPersistable());
  }
  store->Close();
  EXPECT_EQ(first, OID(4, 1));
  EXPECT_EQ(second, OID(5, 1));

  // Root store record: schema 3; class-id map (one name "demo::Item"); OidHigh 1; type-ops map
  // (empty); field schemas: section schema 1, one class, class id 1, two fields: "n" (its key,
  // int32, no flags) and "next" (its key, reference, holds references).
  EXPECT_EQ(Hex(ReadRaw(path, Seid(1, 0))),
            "03 01 01 0a 64 65 6d 6f 3a 3a 49 74 65 6d 01 00 00 00 01 00 "
            "01 01 01 02 01 6e 31 34 0c eb 03 00 04 6e 65 78 74 e8 8d b6 5c 0f 01");
  // Objects: class id 1, format 1, two fields, each its key, wire and value.
  EXPECT_EQ(Hex(ReadRaw(path, first.AsSeid())),
            "01 01 02 31 34 0c eb 03 07 00 00 00 e8 8d b6 5c 0f 01 05");
  EXPECT_EQ(Hex(ReadRaw(path, second.AsSeid())),
            "01 01 02 31 34 0c eb 03 08 00 00 00 e8 8d b6 5c 0f 00");
}

}  // namespace
}  // namespace norv
