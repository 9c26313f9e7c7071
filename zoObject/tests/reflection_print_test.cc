/*
 * Checks PrintInstance against a class registered by hand rather than through the mixins. Node's
 * fields are described with byte code, and the IObject table answers GetReflectedClass with the
 * class the fixture registers, passed through a global. The tests cover nested printing with
 * indentation, the depth limit on a cycle, references printed through the installed hook, and the
 * null cases.
 */
#include "zoObject/print_instance.h"

#include <gtest/gtest.h>

#include "zoObject/reflection_registry.h"
#include "zoObject/type_ops.h"
#include "zoUtils/string_stream.h"

namespace norv {
namespace {

// A chain of nodes printed through reflection: fields of built-in types, a nested object and a
// field of a type without TypeOps.
struct Node {
  int64_t id = 0;
  xstring label;
  ptr<IObject> next;
  double unprintable[2] = {};
  uint64_t link = 0;  // stands for a persistent reference
};

// Set in SetUp. The table's lambda cannot capture, so it reads this global, which must be set
// before any Node is printed.
const ReflectedClass* gNodeClass = nullptr;

IObject::Table MakeNodeTable() {
  IObject::Table t{};
  t.GetReflectedClass = [](const void*) -> const ReflectedClass& { return *gNodeClass; };
  return t;
}
// Built once for the process; apart from GetReflectedClass every entry is value-initialised.
const IObject::Table kNodeTable = MakeNodeTable();

class ReflectionPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered afresh for each test and unregistered in TearDown, so test::Node can be
    // registered again by the next test.
    target_ = RegisterTarget({"Test/Print"});
    ReflectedClassInfo info;
    info.name = "test::Node";
    info.size = sizeof(Node);
    info.objectTable = &kNodeTable;
    // The raw field's type has no TypeOps and prints as <test::Raw>. Without a hook, the pref
    // field prints as <pref<test::Node>>.
    info.fields = {
        {"id", offsetof(Node, id), ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64)},
        {"label", offsetof(Node, label), ReflectionByteCodeValue::Builtin(EReflectionTag::kString)},
        {"next", offsetof(Node, next), ReflectionByteCodeValue::InterfacePtr("norv::IObject")},
        {"raw", offsetof(Node, unprintable), ReflectionByteCodeValue::Named("test::Raw")},
        {"link", offsetof(Node, link), ReflectionByteCodeValue::Pref("test::Node")}};
    gNodeClass = &RegisterReflectedClass(*target_, info);
  }
  void TearDown() override { UnregisterTarget(target_); }
  // Wraps a stack Node without taking ownership; nothing is destroyed through the pointer.
  static ptr<IObject> P(Node& n) { return ptr<IObject>(&n, &kNodeTable); }
  XTarget* target_ = nullptr;
};

TEST_F(ReflectionPrintTest, NestedInstancesIndentAndStopAtTheDepthLimit) {
  Node a, b, c;
  a.id = 1;
  a.label = "first";
  a.next = P(b);
  b.id = 2;
  b.next = P(c);
  c.id = 3;
  // With maxDepth 1, a (depth 0) and b (depth 1) print their fields, while c lies beyond the limit
  // and prints as its address. The cycle back to a is therefore never followed.
  c.next = P(a);  // a cycle ends at the depth limit
  StringStream os;
  PrintInstanceSettings s;
  s.maxDepth = 1;
  PrintInstance(os, P(a), s);
  StringStream addr;
  WriteIObjectPtr(addr, P(c));
  EXPECT_EQ(os.str(),
            "test::Node {\n"
            "  id = 1\n"
            "  label = \"first\"\n"
            "  next = test::Node {\n"
            "    id = 2\n"
            "    label = \"\"\n"
            "    next = " +
                addr.str() +
                "\n"
                "    raw = <test::Raw>\n"
                "    link = <pref<test::Node>>\n"
                "  }\n"
                "  raw = <test::Raw>\n"
                "  link = <pref<test::Node>>\n"
                "}");
  // The address form starts with the class name followed by @0x.
  EXPECT_EQ(addr.str().rfind("test::Node@0x", 0), 0u) << addr.str();
}

TEST_F(ReflectionPrintTest, ReferencesPrintThroughTheInstalledHook) {
  Node n;
  n.link = 42;
  // The hook receives a pointer to the field's bytes; the other two hooks are left empty.
  SetPrefHooks(
      [](xostream& os, const void* p) { os << "ref " << *static_cast<const uint64_t*>(p); },
      nullptr, nullptr);
  StringStream os;
  PrintInstance(os, P(n));
  // The hooks are set process-wide, so they are cleared before the check and later prints do not
  // pass through this lambda.
  SetPrefHooks(nullptr, nullptr, nullptr);
  EXPECT_NE(os.str().find("  link = ref 42\n"), xstring::npos) << os.str();
}

TEST_F(ReflectionPrintTest, NullAndGetReflected) {
  StringStream os;
  WriteIObjectPtr(os, nullptr);
  os << ' ';
  PrintInstance(os, nullptr);
  // Both a null pointer and a null instance print as null.
  EXPECT_EQ(os.str(), "null null");
  Node n;
  EXPECT_EQ(_GetReflected(P(n)), gNodeClass);
  EXPECT_EQ(_GetReflected(nullptr), nullptr);
}

}  // namespace
}  // namespace norv
