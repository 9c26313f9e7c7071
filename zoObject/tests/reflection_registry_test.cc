/*
 * Tests the reflection registry directly with a hand-made Widget class whose tables do not come
 * from the mixin. The tests cover unique targets, lookup and instance creation, interface tables,
 * fields, method and global-function invocation with argument checks, and the rules for duplicate
 * names. They also cover per-target enumeration and unregistration, the project's own
 * registration, and concurrent registration. Each test registers items under a target named after
 * the test and unregisters it in TearDown, so names registered in one test do not leak into the
 * next.
 */
#include "zoObject/reflection_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/reflected_class.h"
#include "zoObject/register_project_zoobject.h"
#include "zoObject/type_ops.h"
#include "zoUtils/string_stream.h"

namespace norv {
namespace {

// A hand-made reflected class with IObject and IPersistable tables, independent of the mixin.
struct Widget {
  int64_t weight = 7;
  int64_t Scale(int64_t by) { return weight * by; }
  void Rename(xstring& name, const xstring& suffix) const { name += suffix; }
};

IPersistable::Table MakeTable() {
  IPersistable::Table t{};
  // Only Destroy is set; it deletes the Widget made by CreateWidget. Every other entry stays null.
  t.Destroy = [](void* self) { delete static_cast<Widget*>(self); };
  return t;
}
// Serves as both the object table and the IPersistable table; lookups for IObject are answered by
// it because IPersistable is based on IObject.
const IPersistable::Table kWidgetTable = MakeTable();

// Makes a Widget with weight 7, which the caller frees through the table's Destroy.
ptr<IObject> CreateWidget() { return ptr<IObject>(new Widget, &kWidgetTable); }

// Gives the same contents for a given name every time. Registering it twice is accepted, but
// changing any part under the same name is refused.
ReflectedClassInfo WidgetInfo(const char* name) {
  ReflectedClassInfo info;
  info.name = name;
  info.size = sizeof(Widget);
  info.createInstance = &CreateWidget;
  info.objectTable = &kWidgetTable;
  info.interfaces.emplace_back(&IPersistable::Reflected(), &kWidgetTable);
  info.fields.push_back({"weight", offsetof(Widget, weight),
                         ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64)});
  // With weight 7, invoking Scale with 3 returns 21.
  info.methods.push_back({"Scale", {"by"}, MakeMethodInvoker(&Widget::Scale)});
  // The first parameter is a non-const reference, so callers must pass it wrapped in std::ref; a
  // plain value is refused.
  info.methods.push_back({"Rename", {"name", "suffix"}, MakeMethodInvoker(&Widget::Rename)});
  return info;
}

// Mixes a 64-bit and a 32-bit parameter to exercise integer conversion between widths.
int64_t Add(int64_t a, int32_t b) { return a + b; }
xstring Greet(const xstring& who) { return "hello " + who; }
// Throws, so the test can check that an exception from the function itself passes through
// unchanged rather than as an invoke error.
void Fail() { throw NorvSystemException("function failed"); }

class ReflectionRegistryTest : public ::testing::Test {
 protected:
  // The target is named after the running test, so each test starts with its own target.
  void SetUp() override { target_ = RegisterTarget({"Test/" + Name()}); }
  void TearDown() override { UnregisterTarget(target_); }
  static xstring Name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  XTarget* target_ = nullptr;
};

TEST_F(ReflectionRegistryTest, TargetsAreUniqueByNameAndSurviveUnregistration) {
  XTarget* again = RegisterTarget({"Test/" + Name()});
  // Registering under an existing name returns the target already there.
  EXPECT_EQ(again, target_);
  EXPECT_EQ(FindTarget("Test/" + Name()), target_);
  EXPECT_EQ(FindTarget("Test/none"), nullptr);
  // An empty target name is refused.
  EXPECT_THROW(RegisterTarget({""}), NorvSystemException);
}

TEST_F(ReflectionRegistryTest, UnknownClassThrowsWithItsName) {
  EXPECT_EQ(TryFindReflectedClass("app::Missing"), nullptr);
  try {
    FindReflectedClass("app::Missing");
    FAIL();
  } catch (const UnknownReflectedClassException& e) {
    // The message is the fixed prefix, a colon set off by spaces, and the name.
    EXPECT_STREQ(e.what(), "Unknown reflected class : app::Missing");
    EXPECT_EQ(e.GetName(), "app::Missing");
  }
  // The other kinds report unknown names with a more general exception type.
  EXPECT_THROW(FindReflectedEnum("app::Missing"), UnknownReflectedNameException);
  EXPECT_THROW(FindReflectedInterface("app::Missing"), UnknownReflectedNameException);
  EXPECT_THROW(FindReflectedTypedef("app::Missing"), UnknownReflectedNameException);
  EXPECT_THROW(FindReflectedGlobalFunction("app::Missing"), UnknownReflectedNameException);
}

TEST_F(ReflectionRegistryTest, ClassLookupCreationAndInterfaces) {
  const ReflectedClass& cls = RegisterReflectedClass(*target_, WidgetInfo("test::Widget"));
  EXPECT_EQ(&FindReflectedClass("test::Widget"), &cls);
  EXPECT_EQ(cls.GetName(), "test::Widget");
  EXPECT_EQ(cls.GetSize(), sizeof(Widget));
  ASSERT_TRUE(cls.CanCreateInstance());
  ptr<IObject> w = cls.CreateInstance();
  ASSERT_TRUE(w);
  EXPECT_EQ(w.As<Widget>()->weight, 7);
  // IPersistable's table answers for IObject too (its base).
  EXPECT_EQ(cls.FindInterfaceTable(IPersistable::Reflected()), &kWidgetTable);
  // No table is listed for IObject, so the IPersistable table answers for its base.
  EXPECT_EQ(cls.FindInterfaceTable(IObject::Reflected()), &kWidgetTable);
  // An interface based on IObject but never listed for the class finds no table.
  ReflectedInterface other("test::IOther", &IObject::Reflected());
  EXPECT_EQ(cls.FindInterfaceTable(other), nullptr);
  EXPECT_EQ(cls.FindField("weight")->offset, offsetof(Widget, weight));
  EXPECT_EQ(cls.FindField("nothing"), nullptr);

  EXPECT_EQ(std::any_cast<int64_t>(cls.InvokeMethod(w.object(), "Scale", {int64_t{3}})), 21);
  xstring name = "a";
  // Rename appends through the reference: "a" plus "b" gives "ab".
  cls.InvokeMethod(w.object(), "Rename", {std::ref(name), xstring("b")});
  EXPECT_EQ(name, "ab");
  EXPECT_THROW(cls.InvokeMethod(w.object(), "Rename", {name, xstring("b")}),
               ReflectedInvokeException);  // needs a reference for the out parameter
  // An unknown method name is an invoke error.
  EXPECT_THROW(cls.InvokeMethod(w.object(), "Fly", {}), ReflectedInvokeException);
  w.table()->Destroy(w.object());

  ReflectedClassInfo noCreate = WidgetInfo("test::Abstract");
  // Without a creation function the class is still registered, but it cannot make instances.
  noCreate.createInstance = nullptr;
  const ReflectedClass& abstract = RegisterReflectedClass(*target_, noCreate);
  EXPECT_FALSE(abstract.CanCreateInstance());
  EXPECT_THROW(abstract.CreateInstance(), NorvSystemException);
}

TEST_F(ReflectionRegistryTest, DuplicateNamesAndRepeatedRegistrations) {
  const ReflectedClass& cls = RegisterReflectedClass(*target_, WidgetInfo("test::Dup"));
  // An identical second registration returns the class already registered.
  EXPECT_EQ(&RegisterReflectedClass(*target_, WidgetInfo("test::Dup")), &cls);
  ReflectedClassInfo different = WidgetInfo("test::Dup");
  different.size = 1;
  different.objectTable = nullptr;
  // The differing size and table under the same name are refused.
  EXPECT_THROW(RegisterReflectedClass(*target_, different), DuplicateReflectedNameException);

  RegisterReflectedEnum(*target_, {"test::EColour", {{"Red", 0}, {"Green", 1}}});
  // Same values again: accepted. A different value list under the same name is refused.
  RegisterReflectedEnum(*target_, {"test::EColour", {{"Red", 0}, {"Green", 1}}});
  EXPECT_THROW(RegisterReflectedEnum(*target_, {"test::EColour", {{"Red", 0}}}),
               DuplicateReflectedNameException);
  EXPECT_EQ(*FindReflectedEnum("test::EColour").FindValueName(1), "Green");
  EXPECT_EQ(FindReflectedEnum("test::EColour").FindValueName(5), nullptr);

  const auto int64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
  RegisterReflectedTypedef(*target_, "test::Id", int64);
  // The same typedef name with a different type is refused; the first registration stays.
  EXPECT_THROW(RegisterReflectedTypedef(*target_, "test::Id",
                                        ReflectionByteCodeValue::Builtin(EReflectionTag::kInt8)),
               DuplicateReflectedNameException);
  EXPECT_EQ(FindReflectedTypedef("test::Id"), int64);

  RegisterReflectedGlobalFunction(*target_, "test::Add", {"a", "b"}, &Add);
  // The same function again is accepted; a different signature under the name is refused.
  RegisterReflectedGlobalFunction(*target_, "test::Add", {"a", "b"}, &Add);
  EXPECT_THROW(RegisterReflectedGlobalFunction(*target_, "test::Add", {"who"}, &Greet),
               DuplicateReflectedNameException);

  // Same name as the real interface but a different object with no base, so it counts as a
  // duplicate.
  ReflectedInterface impostor("norv::IPersistable", nullptr);
  RegisterReflectedInterface(*target_, IPersistable::Reflected());
  EXPECT_THROW(RegisterReflectedInterface(*target_, impostor), DuplicateReflectedNameException);
}

TEST_F(ReflectionRegistryTest, GlobalFunctionsByNameCheckTheirArguments) {
  RegisterReflectedGlobalFunction(*target_, "test::Add", {"a", "b"}, &Add);
  RegisterReflectedGlobalFunction(*target_, "test::Greet", {"who"}, &Greet);
  RegisterReflectedGlobalFunction(*target_, "test::Fail", {}, &Fail);
  EXPECT_EQ(FindReflectedGlobalFunction("test::Add").parameterNames, (xvector<xstring>{"a", "b"}));

  EXPECT_EQ(
      std::any_cast<int64_t>(InvokeReflectedGlobalFunction("test::Add", {int64_t{40}, int32_t{2}})),
      42);
  // Integers convert between widths when the value fits.
  EXPECT_EQ(std::any_cast<int64_t>(InvokeReflectedGlobalFunction("test::Add", {40, 2})), 42);
  // 1 << 40 does not fit the 32-bit parameter, so the call is refused instead of truncated.
  EXPECT_THROW(InvokeReflectedGlobalFunction("test::Add", {40, int64_t{1} << 40}),
               ReflectedInvokeException);
  // Too few arguments.
  EXPECT_THROW(InvokeReflectedGlobalFunction("test::Add", {40}), ReflectedInvokeException);
  try {
    InvokeReflectedGlobalFunction("test::Add", {40, xstring("two")});
    FAIL();
  } catch (const ReflectedInvokeException& e) {
    const xstring text = e.what();
    EXPECT_NE(text.find("test::Add"), xstring::npos) << text;
    // The string is at position 1 of the argument list, so the message names the function and
    // argument 1.
    EXPECT_NE(text.find("argument 1"), xstring::npos) << text;
  }
  EXPECT_EQ(std::any_cast<xstring>(InvokeReflectedGlobalFunction("test::Greet", {xstring("x")})),
            "hello x");
  // A string literal is a const char*, not an xstring, and is not converted.
  EXPECT_THROW(InvokeReflectedGlobalFunction("test::Greet", {"x"}), ReflectedInvokeException);
  EXPECT_THROW(InvokeReflectedGlobalFunction("test::Nope", {}), ReflectedInvokeException);
  // The function's own exception reaches the caller unchanged.
  EXPECT_THROW(InvokeReflectedGlobalFunction("test::Fail", {}), NorvSystemException);
}

TEST_F(ReflectionRegistryTest, EnumerateAndUnregisterPerTarget) {
  XTarget* second = RegisterTarget({"Test/Second"});
  RegisterReflectedClass(*target_, WidgetInfo("test::A"));
  RegisterReflectedEnum(*target_, {"test::E", {{"X", 0}}});
  RegisterReflectedTypedef(*second, "test::T",
                           ReflectionByteCodeValue::Builtin(EReflectionTag::kBool));
  // The same interface against both targets: it stays while one of them holds it.
  RegisterReflectedInterface(*target_, IPersistable::Reflected());
  RegisterReflectedInterface(*second, IPersistable::Reflected());

  // Only items registered against target_ appear, in the order class, interface, enum that the
  // check expects. The typedef lives under second.
  const xvector<ReflectedItemRef> mine = EnumerateReflected(target_);
  const xvector<ReflectedItemRef> expected = {{EReflectedKind::kClass, "test::A"},
                                              {EReflectedKind::kInterface, "norv::IPersistable"},
                                              {EReflectedKind::kEnum, "test::E"}};
  EXPECT_EQ(mine, expected);
  const xvector<ReflectedItemRef> all = EnumerateReflected();
  EXPECT_TRUE(std::find(all.begin(), all.end(),
                        ReflectedItemRef{EReflectedKind::kTypedef, "test::T"}) != all.end());

  const ReflectedClass* a = &FindReflectedClass("test::A");
  // Unregistering removes the target's items from lookup, but the target itself remains usable.
  UnregisterTarget(target_);
  EXPECT_TRUE(EnumerateReflected(target_).empty());
  EXPECT_EQ(TryFindReflectedClass("test::A"), nullptr);
  // Pointers taken before unregistration still work.
  EXPECT_EQ(a->GetName(), "test::A");  // references stay valid
  // The interface stays because second still holds it.
  EXPECT_NE(TryFindReflectedInterface("norv::IPersistable"), nullptr);
  // Registering against the target again works.
  RegisterReflectedClass(*target_, WidgetInfo("test::A"));
  EXPECT_NE(TryFindReflectedClass("test::A"), nullptr);
  UnregisterTarget(second);
}

TEST_F(ReflectionRegistryTest, ProjectRegistrationIsIdempotentAndReversible) {
  // Registering twice adds nothing the second time.
  Register_Project_zoObject();
  Register_Project_zoObject();
  XTarget* t = Norv_zoObject_GetXTarget();
  const xvector<ReflectedItemRef> items = EnumerateReflected(t);
  auto has = [&](EReflectedKind k, const char* n) {
    return std::find(items.begin(), items.end(), ReflectedItemRef{k, n}) != items.end();
  };
  EXPECT_TRUE(has(EReflectedKind::kInterface, "norv::IObject"));
  EXPECT_TRUE(has(EReflectedKind::kInterface, "norv::IPersistable"));
  EXPECT_TRUE(has(EReflectedKind::kTypeOps, "int64"));
  EXPECT_TRUE(has(EReflectedKind::kTypeOps, "string"));
  EXPECT_TRUE(has(EReflectedKind::kTypeOps, "OID"));
  EXPECT_TRUE(has(EReflectedKind::kEnum, "norv::ECSpaceLockMode"));
  // The exact number of items the project registers; it changes whenever the project registers
  // more or fewer items.
  EXPECT_EQ(items.size(), 2u + 1u + 13u + 12u);
  // The space functions can be called by name.
  CSpace* cs = std::any_cast<CSpace*>(
      InvokeReflectedGlobalFunction("norv::CreateCSpace", {-2, GCThreadFn{}}));
  EXPECT_EQ(std::any_cast<size_t>(InvokeReflectedGlobalFunction("norv::GetNumObjects", {cs})), 0u);
  InvokeReflectedGlobalFunction("norv::Lock", {cs, CSLM_WRITE});
  // A string is not converted to the enum parameter.
  EXPECT_THROW(InvokeReflectedGlobalFunction("norv::Lock", {cs, xstring("write")}),
               ReflectedInvokeException);
  InvokeReflectedGlobalFunction("norv::Unlock", {cs});
  // Destroying the space through the registry ends what CreateCSpace began.
  InvokeReflectedGlobalFunction("norv::Destroy", {cs});
  EXPECT_EQ(FindReflectedInterface("norv::IPersistable").methods.size(), 6u);
  EXPECT_EQ(FindReflectedInterface("norv::IPersistable").iface->GetBase(), &IObject::Reflected());

  Unregister_Project_zoObject();
  EXPECT_EQ(TryFindReflectedInterface("norv::IObject"), nullptr);
  Register_Project_zoObject();
  // Registering again after unregistration gives back exactly the same items in the same order.
  EXPECT_EQ(EnumerateReflected(t), items);
}

TEST_F(ReflectionRegistryTest, ConcurrentRegistrationAndLookup) {
  xvector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 200; ++j) {
        // Four threads of 200 iterations yield indices 0 to 799, which fall onto 50 names, each
        // registered 16 times from different threads. Every registration carries identical info,
        // so all but the first of each name must be accepted as repeats.
        const xstring name = "test::C" + std::to_string((i * 200 + j) % 50);
        RegisterReflectedClass(*target_, WidgetInfo(name.c_str()));
        EXPECT_NE(TryFindReflectedClass(name), nullptr);
        EnumerateReflected(target_);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The repeats collapse, leaving exactly 50 classes under the target.
  EXPECT_EQ(EnumerateReflected(target_).size(), 50u);
}

}  // namespace
}  // namespace norv
