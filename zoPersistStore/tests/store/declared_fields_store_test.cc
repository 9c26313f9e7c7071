// The declared form of the store example through a real store: every kind of reference field
// is stored and bound again after a reopen, the changes by member pointer make their targets
// persistent, and permanent deletion follows every reference field of a dropped object.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "deletion/deletion_test_util.h"
#include "zoObject/field_changes.h"
#include "zoObject/print_instance.h"
#include "store/root_persist_store_object.h"
#include "zoPersistStore/store/damaged_record_exception.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/vector_output_stream.h"

namespace example_test {
namespace {

using namespace norv;
using test::InPSpace;
using test::OpenStore;
using test::ReadRaw;
using test::RunAllBatches;
using test::StoredObjects;
using test::TempDir;
using test::WriteRaw;

class Part : public PersistableObject<Part> {
  NORV_REFLECTED_CLASS(Part, "example_test::Part")
  NORV_FIELDS(value)
  int64_t value = 0;
};

struct Slot {
  xstring label;
  cref<Part> part;
  NORV_FIELDS(label, part)
};

class Assembly : public PersistableObject<Assembly> {
  NORV_REFLECTED_CLASS(Assembly, "example_test::Assembly")
  NORV_FIELDS(name, main, spare, parts, slot, slots)
  xstring name;
  cref<Part> main;
  pref<IPersistable> spare;
  xvector<cref<Part>> parts;
  Slot slot;
  xvector<Slot> slots;
};

class Holder : public PersistableObject<Holder> {
  NORV_REFLECTED_CLASS(Holder, "example_test::Holder")
  NORV_FIELDS(assembly, codes)
  cref<Assembly> assembly;
  std::set<int64_t> codes;
};

Part* NewPart(int64_t value) {
  Part* p = Part::New(nullptr);
  p->value = value;
  return p;
}

class DeclaredFieldsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s.lss");
    Part::Class();
    Assembly::Class();
    Holder::Class();
    store_ = OpenStore(path_, OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("p", OM_CREATE_NEW);
    InPSpace in(ps_);
    holder_ = Holder::New(nullptr);
    ps_->AddRoot("root", holder_->AsIPersistable());
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Close();
  }
  void Reopen() {
    if (store_ != nullptr) store_->Close();
    store_ = OpenStore(path_, OM_OPEN_EXISTING);
    ps_ = store_->OpenPSpace("p", OM_OPEN_EXISTING);
    InPSpace in(ps_);
    holder_ = ps_->GetRoot("root").As<Holder>();
  }
  // An assembly with a part behind each kind of reference field (six parts), attached to the
  // root through the changes by member pointer.
  void Build() {
    InPSpace in(ps_);
    Assembly* a = Assembly::New(nullptr);
    Set(holder_, &Holder::assembly, a);
    Set(a, &Assembly::name, "gearbox");
    Set(a, &Assembly::main, NewPart(1));
    Set(a, &Assembly::spare, NewPart(2)->AsIPersistable());
    PushBack(a, &Assembly::parts, NewPart(3));
    PushBack(a, &Assembly::parts, NewPart(4));
    Set(a, &Assembly::slot, Slot{"left", NewPart(5)});
    PushBack(a, &Assembly::slots, Slot{"right", NewPart(6)});
  }

  TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
  Holder* holder_ = nullptr;
};

// An insertion into (or erasure from) a set field is a change of its owner like any other: it
// is written, with nothing else changed beside it.
TEST_F(DeclaredFieldsStoreTest, SetInsertionsAndErasuresAreWritten) {
  ps_->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(ps_);
    EXPECT_TRUE(Insert(holder_, &Holder::codes, 7));
    EXPECT_TRUE(Insert(holder_, &Holder::codes, 9));
  }
  Reopen();
  {
    InPSpace in(ps_);
    EXPECT_EQ(holder_->codes, (std::set<int64_t>{7, 9}));
    EXPECT_TRUE(Erase(holder_, &Holder::codes, int64_t{7}));
  }
  Reopen();
  InPSpace in(ps_);
  EXPECT_EQ(holder_->codes, (std::set<int64_t>{9}));
}

// Assigning a value again with a reference it held already neither drops that target nor makes
// it shared: once the reference is finally dropped, deletion needs no marking of the PSpace.
TEST_F(DeclaredFieldsStoreTest, AssigningAValueAgainKeepsItsTargetOwnedOnce) {
  Build();
  OID part;
  {
    InPSpace in(ps_);
    Assembly* a = holder_->assembly.Get();
    part = OID::FromValue(a->slot.part->GetOid());
    Set(a, &Assembly::slot, Slot{"renamed", a->slot.part});
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_EQ(StoredObjects(store_, ps_), 8);
  EXPECT_FALSE(ps_->GetDQ().MayBeShared(part));
  {
    InPSpace in(ps_);
    Set(holder_->assembly.Get(), &Assembly::slot, Slot{"empty", cref<Part>()});
  }
  ps_->WriteDirtyObjectsToLss(false);
  RunAllBatches(store_);
  EXPECT_EQ(StoredObjects(store_, ps_), 7);
  EXPECT_EQ(ps_->GetDQ().GetLiveObjectSet().GetNumCycles(), 0u);
}

TEST_F(DeclaredFieldsStoreTest, EveryReferenceFieldIsStoredAndBoundAfterAReopen) {
  Build();
  EXPECT_EQ(StoredObjects(store_, ps_), 8);
  Reopen();
  InPSpace in(ps_);
  Assembly* a = holder_->assembly.Get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "gearbox");
  EXPECT_EQ(a->main->value, 1);
  EXPECT_EQ(static_cast<Part*>(a->spare.Get().object())->value, 2);
  ASSERT_EQ(a->parts.size(), 2u);
  EXPECT_EQ(a->parts[0]->value, 3);
  EXPECT_EQ(a->parts[1]->value, 4);
  EXPECT_EQ(a->slot.label, "left");
  EXPECT_EQ(a->slot.part->value, 5);
  ASSERT_EQ(a->slots.size(), 1u);
  EXPECT_EQ(a->slots[0].part->value, 6);

  StringStream os;
  PrintInstance(os, a->AsIObject());
  const std::string text = os.str().c_str();
  EXPECT_NE(text.find("name = \"gearbox\""), std::string::npos) << text;
  EXPECT_NE(text.find("slot = { label = \"left\", part = "), std::string::npos) << text;
  const ReflectedField* main = Assembly::Class().FindField("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->type.ToString(), "pref<example_test::Part>");
}

TEST_F(DeclaredFieldsStoreTest, DeletionFollowsEveryReferenceFieldOfADroppedObject) {
  Build();
  EXPECT_EQ(StoredObjects(store_, ps_), 8);
  Reopen();  // the assembly and its parts are no longer resident: deletion loads them
  {
    InPSpace in(ps_);
    Set(holder_, &Holder::assembly, nullptr);
  }
  EXPECT_EQ(StoredObjects(store_, ps_), 8);
  RunAllBatches(store_);
  EXPECT_EQ(StoredObjects(store_, ps_), 1);
}


// ---- The field schemas in the root store record

// The stored schema of the class named `name`, null when there is none (or no such class).
std::shared_ptr<const RecordSchema> StoredSchema(PersistStore* store, const std::string& name) {
  CidMap& classes = store->GetRootObject().GetCidMap();
  for (std::int64_t cid = 1; cid <= classes.GetNumEntries(); ++cid) {
    if (classes.GetClassName(cid) == name) return classes.GetFieldSchema(cid);
  }
  return nullptr;
}

// The bytes of the root store record of an open store.
std::string RootRecord(PersistStore* store) {
  AutoCloser<IContiguousSerialElement> element(
      store->GetLss()->OpenSerialElement(RootPersistStoreObject::kSeid));
  const auto [data, size] = element->GetBuffer();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

class FieldSchemaRecordTest : public DeclaredFieldsStoreTest {
 protected:
  // Writes the assembly and closes the store; the root store record without its field-schema
  // section (which comes last).
  std::string BuildAndCutSchemas() {
    Build();
    store_->Close();
    store_ = nullptr;
    PersistStoreSettings settings;
    settings.SetstartObjectDeletion(false);
    PersistStore* reader =
        OpenPersistStore(path_.c_str(), OM_OPEN_EXISTING_READ_ONLY, settings);
    VectorOfByte section;
    {
      VectorOutputStream out(section);
      Archive ar(&out);
      reader->GetRootObject().GetCidMap().SerialiseFieldSchemas(ar);
    }
    reader->Close();
    const std::string record = ReadRaw(path_, Seid(1, 0));
    EXPECT_EQ(record[0], '\x03');
    EXPECT_GT(record.size(), section.size());
    EXPECT_EQ(record.substr(record.size() - section.size()),
              std::string(section.begin(), section.end()));
    return record.substr(0, record.size() - section.size());
  }
  void ExpectCorrupt(const std::string& record) {
    WriteRaw(path_, Seid(1, 0), record);
    try {
      OpenStore(path_, OM_OPEN_EXISTING)->Close();
      ADD_FAILURE() << "opened a damaged root record";
    } catch (const DamagedRecordException& e) {
      EXPECT_STREQ(e.what(), "PersistStore root object is corupt");
      EXPECT_EQ(e.GetDetails().record, "root store record");
    }
  }
};

TEST_F(FieldSchemaRecordTest, TheStoreKeepsTheSchemaOfEveryDeclaredClassItWrites) {
  Build();
  Reopen();
  for (const auto& [name, schema] :
       {std::pair{"example_test::Part", RecordSchemaOf<Part>()},
        std::pair{"example_test::Assembly", RecordSchemaOf<Assembly>()},
        std::pair{"example_test::Holder", RecordSchemaOf<Holder>()}}) {
    std::shared_ptr<const RecordSchema> stored = StoredSchema(store_, name);
    ASSERT_NE(stored, nullptr) << name;
    EXPECT_TRUE(SameRecordSchema(*stored, *schema)) << name;
  }
  // Writing the same classes again leaves the record alone.
  const std::string record = RootRecord(store_);
  {
    InPSpace in(ps_);
    Set(holder_->assembly.Get(), &Assembly::name, "axle");
  }
  store_->Close();
  store_ = nullptr;
  EXPECT_EQ(ReadRaw(path_, Seid(1, 0)), record);
}

TEST_F(FieldSchemaRecordTest, AStoreWrittenBeforeSchemasOpensAndGainsThemWhenAClassIsWritten) {
  const std::string cut = BuildAndCutSchemas();
  // The same record as a store written before field schemas holds it: schema 2, no section.
  WriteRaw(path_, Seid(1, 0), "\x02" + cut.substr(1));
  Reopen();
  EXPECT_FALSE(store_->GetRootObject().GetCidMap().HasFieldSchemas());
  {
    InPSpace in(ps_);
    Assembly* a = holder_->assembly.Get();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "gearbox");
    EXPECT_EQ(a->slots[0].part->value, 6);
    Set(a, &Assembly::name, "axle");
  }
  Reopen();
  EXPECT_EQ(RootRecord(store_)[0], '\x03');
  ASSERT_NE(StoredSchema(store_, "example_test::Assembly"), nullptr);
  // Only the class written since has its schema.
  EXPECT_EQ(StoredSchema(store_, "example_test::Part"), nullptr);
}

TEST_F(FieldSchemaRecordTest, ADamagedSchemaSectionMakesTheRootRecordCorrupt) {
  const std::string cut = BuildAndCutSchemas();
  // Schema 1, one class: class id 99 (not in the table) with no fields.
  ExpectCorrupt(cut + std::string("\x01\x01\x63\x00", 4));
  // Class id 1, one field "v" whose key is not its name's.
  ExpectCorrupt(cut + std::string("\x01\x01\x01\x01\x01v\x00\x00\x00\x00\x04\x00", 12));
  // Cut inside the section.
  ExpectCorrupt(cut + std::string("\x01\x01\x01\x01\x01", 5));
  // A sound section is accepted.
  const std::uint32_t key = FieldKey("v");
  std::string sound("\x01\x01\x01\x01\x01v", 6);
  for (int b = 0; b < 4; ++b) sound += static_cast<char>(key >> (8 * b));
  sound += std::string("\x04\x00", 2);
  WriteRaw(path_, Seid(1, 0), cut + sound);
  PersistStore* store = OpenStore(path_, OM_OPEN_EXISTING);
  EXPECT_EQ(store->GetRootObject().GetCidMap().GetFieldSchema(1)->fields[0].name, "v");
  store->Close();
}

}  // namespace
}  // namespace example_test
