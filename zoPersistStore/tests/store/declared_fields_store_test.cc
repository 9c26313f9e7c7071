// The declared form of the store example through a real store: every kind of reference field
// is stored and bound again after a reopen, the changes by member pointer make their targets
// persistent, and permanent deletion follows every reference field of a dropped object.
#include <gtest/gtest.h>

#include <string>

#include "deletion/deletion_test_util.h"
#include "zoObject/field_changes.h"
#include "zoObject/print_instance.h"
#include "zoUtils/string_stream.h"

namespace example_test {
namespace {

using namespace norv;
using test::InPSpace;
using test::OpenStore;
using test::RunAllBatches;
using test::StoredObjects;
using test::TempDir;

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
  NORV_FIELDS(assembly)
  cref<Assembly> assembly;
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
    store_->Close();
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

}  // namespace
}  // namespace example_test
