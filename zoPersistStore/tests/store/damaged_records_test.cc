// Damaged records of every kind the library reads: each is reported by an exception catchable
// as DamagedRecordException that names the record (OID, what it was read as, class and size
// where known), while keeping the type and text it had before the common base existed.

#include <gtest/gtest.h>

#include <functional>

#include "containers/xdeque_io.h"
#include "pspace/pspace_test_util.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/identity/oid_space_map.h"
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

struct FirstRef : IPrefVisitor {
  OID oid;
  void VisitPref(const prefbase& r) override {
    if (oid.IsNull()) oid = r.GetOid();
  }
};

// A store with one PSpace "p" holding a list of two Nodes, a B+ tree of three keys (one leaf)
// and an OID-space map, each under a named root; the test damages one record at a time.
class DamagedRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BPlusTree::RegisterClasses();
    OidSpaceMap::Class();
    path_ = dir_.File("s.lss");
    PersistStore* store = OpenStore(path_, OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      Node* list = NewNode(1, NewNode(2));
      ASSERT_TRUE(ps->AddRoot("list", list->AsIPersistable()));
      const auto int64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
      BPlusTree* t = BPlusTree::New(ps->GetCSpace(),
                                    BTreeTypeInfo::ForTypes(int64.AsReflectionByteCode(), nullptr));
      ASSERT_TRUE(ps->AddRoot("tree", t->AsIPersistable()));
      for (std::int64_t k : {1, 2, 3}) t->Insert(&k, nullptr, false);
      OidSpaceMap* map = OidSpaceMap::New(nullptr);
      Guid g;
      g.bytes[0] = 0x42;
      map->Add(7, g);
      ASSERT_TRUE(ps->AddRoot("spaces", map->AsIPersistable()));
      pspace_ = ps->GetOid();
      queue_ = ps->GetRoots().GetDeletionQueueOid();
      node_ = GetOid(list->AsIPersistable());
      FirstRef root;
      t->VisitPrefs(root);
      leaf_ = root.oid;
      map_ = GetOid(map->AsIPersistable());
    }
    store->Close();
  }

  // Replaces the record `oid` with `damaged`, runs `use` over the reopened store (with "p" open
  // when `openPSpace`), restores the record, and returns what `use` threw as a damaged record.
  template <class Expected>
  DamagedRecordDetails Damage(OID oid, const std::string& damaged, bool openPSpace,
                              const std::function<void(PSpace*)>& use, std::string& text) {
    const std::string original = ReadRaw(path_, oid.AsSeid());
    WriteRaw(path_, oid.AsSeid(), damaged);
    DamagedRecordDetails details;
    PersistStore* store = nullptr;
    try {
      store = OpenStore(path_, OM_OPEN_EXISTING);
      PSpace* ps = openPSpace ? store->OpenPSpace("p", OM_OPEN_EXISTING) : nullptr;
      use(ps);
      ADD_FAILURE() << "damaged record " << oid.GetHigh() << "," << oid.GetLow() << " accepted";
    } catch (const DamagedRecordException& e) {
      EXPECT_NE(dynamic_cast<const Expected*>(&e), nullptr) << e.what();
      EXPECT_NE(dynamic_cast<const NorvSystemException*>(&e), nullptr);
      details = e.GetDetails();
      text = e.what();
    }
    if (store != nullptr) store->Close();
    WriteRaw(path_, oid.AsSeid(), original);
    return details;
  }

  TempDir dir_;
  std::string path_;
  OID pspace_, queue_, node_, leaf_, map_;
};

TEST_F(DamagedRecordsTest, LibraryRecordsNameTheirIdKindAndSize) {
  std::string text;
  const auto nothing = [](PSpace*) {};
  const std::string root = ReadRaw(path_, Seid(1, 0));

  DamagedRecordDetails d =
      Damage<DamagedRecordException>(OID(0, 1), root.substr(0, 5), false, nothing, text);
  EXPECT_EQ(text, "PersistStore root object is corupt");
  EXPECT_EQ(d.oid, OID(0, 1));
  EXPECT_EQ(d.record, "root store record");
  EXPECT_EQ(d.size, 5);

  d = Damage<DamagedRecordException>(OID(1, 1), ReadRaw(path_, Seid(1, 1)) + "x", false, nothing,
                                     text);
  EXPECT_EQ(text, "PSpace directory record (1,1) is corrupt: bytes after its end");
  EXPECT_EQ(d.oid, OID(1, 1));
  EXPECT_EQ(d.record, "PSpace directory");

  const std::string roots = ReadRaw(path_, pspace_.AsSeid());
  d = Damage<DamagedRecordException>(pspace_, roots.substr(0, roots.size() - 1), true, nothing,
                                     text);
  EXPECT_EQ(text.rfind("PSpace roots record (1,2) is corrupt: ", 0), 0u) << text;
  EXPECT_EQ(d.oid, pspace_);
  EXPECT_EQ(d.record, "PSpace roots");
  EXPECT_EQ(d.size, static_cast<std::int64_t>(roots.size() - 1));

  // Schema 1, then a deque that claims five OIDs and holds none.
  d = Damage<DamagedRecordException>(queue_, std::string("\x01\x05", 2), true, nothing, text);
  EXPECT_EQ(text,
            "Deletion queue record (1,3) is corrupt: stored OID deque at offset 1 claims 5 "
            "elements but only 0 bytes remain");
  EXPECT_EQ(d.oid, queue_);
  EXPECT_EQ(d.record, "Deletion queue");
  EXPECT_EQ(d.size, 2);

  // A newer schema is refused as damage here too.
  Damage<DamagedRecordException>(queue_, std::string("\x03\x00\x00\x01\x00", 5), true, nothing,
                                 text);
  EXPECT_NE(text.find("Record schema 3 is newer than schema 2"), std::string::npos) << text;

  // Sharing: a flag other than 0 or 1, an untracked queue that lists shared objects, shared
  // objects out of order.
  Damage<DamagedRecordException>(queue_, std::string("\x02\x00\x00\x02\x00", 5), true, nothing,
                                 text);
  EXPECT_NE(text.find("sharing flag is not 0 or 1"), std::string::npos) << text;
  Damage<DamagedRecordException>(queue_, std::string("\x02\x00\x00\x00\x01\x01\x05", 7), true,
                                 nothing, text);
  EXPECT_NE(text.find("an untracked queue lists shared objects"), std::string::npos) << text;
  Damage<DamagedRecordException>(queue_, std::string("\x02\x00\x00\x01\x02\x01\x06\x01\x05", 9),
                                 true, nothing, text);
  EXPECT_NE(text.find("not ascending"), std::string::npos) << text;
}

TEST_F(DamagedRecordsTest, ObjectRecordsNameOidClassAndSize) {
  std::string text;
  const std::string node = ReadRaw(path_, node_.AsSeid());
  DamagedRecordDetails d = Damage<DeserialisePersistentObjectException>(
      node_, node.substr(0, node.size() - 1), true,
      [&](PSpace* ps) {
        InPSpace in(ps);
        ps->GetRoot("list");
      },
      text);
  EXPECT_EQ(text.rfind("Error deserialising object oid=(1,4) class=test::Node cid=1", 0), 0u)
      << text;
  EXPECT_EQ(d.oid, node_);
  EXPECT_EQ(d.record, "object");
  EXPECT_EQ(d.className, "test::Node");
  EXPECT_EQ(d.cid, 1);
  EXPECT_EQ(d.size, static_cast<std::int64_t>(node.size() - 1));

  // A leaf whose entry count is out of range (class id, schema, key and payload type ids,
  // previous and next leaf, then the count).
  std::string leaf = ReadRaw(path_, leaf_.AsSeid());
  ASSERT_EQ(leaf[6], 3) << "the count byte moved";
  leaf[6] = 101;
  d = Damage<BTreeCorruptException>(
      leaf_, leaf, true,
      [&](PSpace* ps) {
        InPSpace in(ps);
        std::int64_t k = 2;
        ps->GetRoot("tree").As<BPlusTree>()->rFind(&k);
      },
      text);
  EXPECT_NE(text.find("entry count out of range (0..100)"), std::string::npos) << text;
  EXPECT_EQ(d.oid, leaf_);
  EXPECT_EQ(d.className, "norv::LeafNode");
  EXPECT_EQ(d.size, static_cast<std::int64_t>(leaf.size()));

  // An OID-space map whose only entry names the null GUID.
  std::string map = ReadRaw(path_, map_.AsSeid());
  map.replace(map.size() - 16, 16, std::string(16, '\0'));
  d = Damage<DamagedRecordException>(
      map_, map, true,
      [&](PSpace* ps) {
        InPSpace in(ps);
        ps->GetRoot("spaces");
      },
      text);
  EXPECT_EQ(text, "OidSpaceMap: the record maps an OidHigh to the null GUID");
  EXPECT_EQ(d.oid, map_);
  EXPECT_EQ(d.className, "norv::OidSpaceMap");
  EXPECT_EQ(d.size, static_cast<std::int64_t>(map.size()));
}

// A stored deque of OIDs read inside an application object's record: the deque's own report
// learns the object's OID, class and size.
class Queue : public PersistableObject<Queue> {
  NORV_REFLECTED_CLASS(Queue, "test::Queue")
  void Serialise(Archive& ar) const { ar << oids; }
  void Deserialise(InputArchive& ar) { ar >> oids; }
  void VisitPrefs(IPrefVisitor&) const {}
  OidDeque oids;
};

TEST(DamagedRecordTest, InnerReportsKeepTheirTypeAndLearnTheRecord) {
  Queue::Class();
  TempDir dir;
  PersistStore* store = OpenStore(dir.File("q.lss"), OM_CREATE_NEW);
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  SetThreadCSpace(cs);
  const std::int64_t cid = store->GetCid(Queue::Class());
  // Class id, then a deque claiming 9 OIDs in 1 byte.
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(cid), 9, 0};
  InputArchive begin(bytes, sizeof bytes);
  InputArchive end(bytes, sizeof bytes);
  end.SetPosition(bytes + sizeof bytes);
  ptr<IPersistable> out;
  try {
    store->DynCreateDeserialise(begin, end, out, OID(8, 1), false);
    ADD_FAILURE() << "accepted";
  } catch (const CorruptOidDequeException& e) {
    EXPECT_EQ(e.GetRecordOid(), OID(8, 1));
    EXPECT_EQ(e.GetDetails().record, "object");
    EXPECT_EQ(e.GetDetails().className, "test::Queue");
    EXPECT_EQ(e.GetDetails().cid, cid);
    EXPECT_EQ(e.GetDetails().size, 3);
  }
  EXPECT_FALSE(out);
  SetThreadCSpace(nullptr);
  Destroy(cs);
  store->Close();
}

}  // namespace
}  // namespace norv
