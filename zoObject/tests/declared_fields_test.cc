#include "zoObject/declared_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "test_objects.h"
#include "zoObject/field_changes.h"
#include "zoObject/object_mixin.h"
#include "zoObject/print_instance.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {

// The runtime only passes IPrefVisitor through; the store defines it. This binary does not link
// the store, so it defines one that records what it is handed.
class IPrefVisitor {
 public:
  xvector<const void*> seen;
};

namespace test {
namespace {

// A stand-in for the store's persistent reference, with the four operators that make a type a
// reference field: stored as its OID, visited as an ordinary reference while transient.
struct TestRef {
  uint64_t oid = 0;
  ptr<IPersistable> target;
  friend bool operator==(const TestRef& a, const TestRef& b) {
    return a.oid == b.oid && a.target == b.target;
  }
};
Archive& operator<<(Archive& ar, const TestRef& r) {
  ar.WriteFixed64(r.oid);
  return ar;
}
InputArchive& operator>>(InputArchive& ar, TestRef& r) {
  r.oid = ar.ReadFixed64();
  r.target = nullptr;
  return ar;
}
IPrefVisitor& operator<<(IPrefVisitor& v, const TestRef& r) {
  v.seen.push_back(&r);
  return v;
}
IObjectVisitor& operator<<(IObjectVisitor& v, const TestRef& r) {
  if (r.target) v.VisitObject(r.target);
  return v;
}
// The reference hooks skip a removed reference field: the stored OID.
void DeserialiseTestRef(InputArchive& ar, void* r) { static_cast<TestRef*>(r)->oid = ar.ReadFixed64(); }

VectorOfByte Write(void (*write)(Archive&, const void*), const void* v) {
  VectorOfByte bytes;
  VectorOutputStream stream(bytes);
  Archive ar(&stream);
  write(ar, v);
  ar.Flush();
  return bytes;
}
template <class T>
VectorOfByte WriteFields(const T& v) {
  return Write([](Archive& ar, const void* p) { SerialiseFields(ar, *static_cast<const T*>(p)); },
               &v);
}
template <class T>
void ReadFields(const VectorOfByte& bytes, T& v) {
  InputArchive ar(bytes.data(), bytes.size());
  DeserialiseFields(ar, v, "test::Account");
  EXPECT_TRUE(ar.AtEnd());
}

// ---- Versions of one class

struct Address {
  xstring street;
  int32_t zip = 0;
  NORV_FIELDS(street, zip)
};

struct AccountV1 {
  xstring name;
  int64_t balance = 0;
  xvector<xstring> tags;
  Address home;
  TestRef next;
  NORV_FIELDS(name, balance, tags, home, next)
};
// Version 2 adds a field.
struct AccountV2 {
  xstring name;
  int64_t balance = 0;
  xvector<xstring> tags;
  Address home;
  TestRef next;
  int32_t since = 1999;
  NORV_FIELDS(name, balance, tags, home, next, since)
};
// Version 3 removes `tags` and `next` (the latter needs the reference hooks to skip), renames
// `balance` to `credit`, and declares its fields in another order.
struct AccountV3 {
  int64_t credit = -1;
  xstring name;
  Address home;
  int32_t since = 1999;
  NORV_FIELDS(since, credit, name, home)
  NORV_FIELD_ALIASES((credit, balance))
};
// Version 1 with `balance` renamed: the record's field count is the declared one, so the reader
// starts in declaration order and continues by key from the renamed field on.
struct AccountV1Renamed {
  xstring name;
  int64_t credit = -1;
  xvector<xstring> tags;
  Address home;
  TestRef next;
  NORV_FIELDS(name, credit, tags, home, next)
  NORV_FIELD_ALIASES((credit, balance))
};
// Changes the type of `balance`.
struct AccountV4 {
  xstring name;
  xstring balance;
  NORV_FIELDS(name, balance)
};
struct AddressV2 {
  xstring street;
  xstring zip;
  NORV_FIELDS(street, zip)
};
struct AccountV5 {
  AddressV2 home;
  NORV_FIELDS(home)
};

class DeclaredFieldsVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPrefHooks(nullptr, nullptr, &DeserialiseTestRef);
    v1_.name = "Ada";
    v1_.balance = -42;
    v1_.tags = {"gold", "early"};
    v1_.home = {"Main St", 8001};
    v1_.next.oid = 77;
    bytes_ = WriteFields(v1_);
  }
  void TearDown() override { SetPrefHooks(nullptr, nullptr, nullptr); }
  AccountV1 v1_;
  VectorOfByte bytes_;
};

TEST_F(DeclaredFieldsVersionsTest, AnAddedFieldKeepsItsDefault) {
  AccountV2 v2;
  ReadFields(bytes_, v2);
  EXPECT_EQ(v2.name, "Ada");
  EXPECT_EQ(v2.balance, -42);
  EXPECT_EQ(v2.tags, v1_.tags);
  EXPECT_EQ(v2.home.street, "Main St");
  EXPECT_EQ(v2.home.zip, 8001);
  EXPECT_EQ(v2.next.oid, 77u);
  EXPECT_EQ(v2.since, 1999);

  // And a record of version 2 reads back into version 1, its new field skipped.
  v2.since = 2024;
  AccountV1 back;
  ReadFields(WriteFields(v2), back);
  EXPECT_EQ(back.balance, -42);
  EXPECT_EQ(back.next.oid, 77u);
}

TEST_F(DeclaredFieldsVersionsTest, RemovedFieldsAreSkippedAndARenamedOneIsFoundByItsOldName) {
  AccountV3 v3;
  ReadFields(bytes_, v3);
  EXPECT_EQ(v3.credit, -42);
  EXPECT_EQ(v3.name, "Ada");
  EXPECT_EQ(v3.home.zip, 8001);
  EXPECT_EQ(v3.since, 1999);

  AccountV1Renamed renamed;
  ReadFields(bytes_, renamed);
  EXPECT_EQ(renamed.name, "Ada");
  EXPECT_EQ(renamed.credit, -42);
  EXPECT_EQ(renamed.tags, v1_.tags);
  EXPECT_EQ(renamed.home.street, "Main St");
  EXPECT_EQ(renamed.next.oid, 77u);

  // Version 3 writes the new name: version 1 does not know it.
  AccountV1 old;
  ReadFields(WriteFields(v3), old);
  EXPECT_EQ(old.name, "Ada");
  EXPECT_EQ(old.balance, 0);
}

TEST_F(DeclaredFieldsVersionsTest, AChangedTypeIsRefusedNamingClassFieldAndBothTypes) {
  AccountV4 v4;
  try {
    ReadFields(bytes_, v4);
    FAIL() << "read an int64 as a string";
  } catch (const DeclaredFieldTypeException& e) {
    EXPECT_EQ(e.GetClassName(), "test::Account");
    EXPECT_EQ(e.GetField(), "balance");
    EXPECT_EQ(e.GetStoredType(), "int64");
    EXPECT_EQ(e.GetDeclaredType(), "string");
    EXPECT_EQ(xstring(e.what()),
              "Field test::Account.balance is stored as int64 but declared as string");
  }
  AccountV5 v5;
  try {
    ReadFields(bytes_, v5);
    FAIL() << "read an int32 as a string";
  } catch (const DeclaredFieldTypeException& e) {
    EXPECT_EQ(e.GetField(), "home.zip");
  }
}

TEST_F(DeclaredFieldsVersionsTest, DamagedRecordsThrow) {
  AccountV2 v2;
  VectorOfByte other = bytes_;
  other[0] = 2;  // another format
  EXPECT_THROW(ReadFields(other, v2), NorvSystemException);
  // Every truncation throws instead of reading past the end.
  for (size_t n = 0; n < bytes_.size(); ++n) {
    VectorOfByte cut(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    AccountV3 v3;
    InputArchive ar(cut.data(), cut.size());
    EXPECT_THROW(DeserialiseFields(ar, v3, "test::Account"), NorvSystemException) << n;
  }
}

// ---- Every field kind

enum class Colour : uint8_t { kRed = 1, kBlue = 200 };
enum Plain { kOne = 1, kBig = 1 << 20 };

struct Money {
  int64_t cents = 0;
  friend bool operator==(const Money& a, const Money& b) { return a.cents == b.cents; }
};
void Serialise(Archive& ar, const Money& m) { ar.WriteFixed64(static_cast<uint64_t>(m.cents)); }
void Deserialise(InputArchive& ar, Money& m) { m.cents = static_cast<int64_t>(ar.ReadFixed64()); }

struct Inner {
  TestRef ref;
  xvector<int16_t> numbers;
  NORV_FIELDS(ref, numbers)
};

struct AllKinds {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  Colour colour = Colour::kRed;
  Plain plain = kOne;
  xstring text;
  xvector<int32_t> ints;
  xvector<xstring> texts;
  std::set<int64_t> intSet;
  std::set<xstring> textSet;
  Inner inner;
  xvector<Inner> inners;
  Money money;
  xvector<Money> monies;
  TestRef ref;
  xvector<TestRef> refs;
  NORV_FIELDS(i8, i16, i32, i64, u8, u16, u32, u64, f, d, b, colour, plain, text, ints, texts,
              intSet, textSet, inner, inners, money, monies, ref, refs)
};

AllKinds Filled(ptr<IPersistable> target) {
  AllKinds k;
  k.i8 = -8;
  k.i16 = -16000;
  k.i32 = -2000000000;
  k.i64 = -(int64_t{1} << 60);
  k.u8 = 250;
  k.u16 = 65000;
  k.u32 = 4000000000u;
  k.u64 = ~uint64_t{0};
  k.f = 1.5f;
  k.d = -2.25;
  k.b = true;
  k.colour = Colour::kBlue;
  k.plain = kBig;
  k.text = xstring("with\0nul", 8);
  k.ints = {1, -2, 3};
  k.texts = {"", "x"};
  k.intSet = {-5, 9};
  k.textSet = {"a", "b"};
  k.inner.ref = {11, target};
  k.inner.numbers = {-1, 7};
  k.inners = {Inner{{12, target}, {}}, Inner{{13, nullptr}, {4}}};
  k.money.cents = 123;
  k.monies = {{1}, {2}};
  k.ref = {14, target};
  k.refs = {{15, target}, {16, nullptr}};
  return k;
}

TEST(DeclaredFieldsTest, EveryFieldKindRoundTrips) {
  const AllKinds k = Filled(nullptr);
  const VectorOfByte bytes = WriteFields(k);
  AllKinds r;
  ReadFields(bytes, r);
  // Writing what was read gives the same record: every field came back (the writer is checked
  // against TypeOps' bytes below); the kinds with their own conversions are checked one by one.
  EXPECT_EQ(WriteFields(r), bytes);
  EXPECT_EQ(r.u64, k.u64);
  EXPECT_EQ(r.f, k.f);
  EXPECT_EQ(r.colour, Colour::kBlue);
  EXPECT_EQ(r.plain, kBig);
  EXPECT_EQ(r.text, k.text);
  EXPECT_EQ(r.textSet, k.textSet);
  EXPECT_EQ(r.inners[1].numbers, k.inners[1].numbers);
  EXPECT_EQ(r.monies, k.monies);
  EXPECT_EQ(r.refs, k.refs);
}

// A record of AllKinds read by a class that declares none of its fields skips every kind.
struct NoneOfThem {
  int32_t other = 5;
  NORV_FIELDS(other)
};

TEST(DeclaredFieldsTest, EveryFieldKindIsSkippedWhenNotDeclared) {
  SetPrefHooks(nullptr, nullptr, &DeserialiseTestRef);
  NoneOfThem none;
  ReadFields(WriteFields(Filled(nullptr)), none);
  EXPECT_EQ(none.other, 5);
  SetPrefHooks(nullptr, nullptr, nullptr);
}

// Values are stored as TypeOps stores them: a declared record of one string field ends with
// the string's TypeOps bytes.
struct OneString {
  xstring s = "abc";
  NORV_FIELDS(s)
};

TEST(DeclaredFieldsTest, PlainValuesUseTheirTypeOpsBytes) {
  const VectorOfByte record = WriteFields(OneString());
  const xstring s = "abc";
  const VectorOfByte value =
      Write([](Archive& ar, const void* p) { TypeOpsFor<xstring>().SerialiseVariable(ar, p); }, &s);
  ASSERT_GT(record.size(), value.size());
  EXPECT_TRUE(std::equal(value.begin(), value.end(), record.end() - value.size()));
}

// ---- Objects: the mixin uses the generated functions

class Leaf : public PersistableObject<Leaf> {
  NORV_REFLECTED_CLASS(Leaf, "test::DeclaredLeaf")
  NORV_FIELDS(value)
  int32_t value = 0;
};

class Holder : public PersistableObject<Holder> {
  NORV_REFLECTED_CLASS(Holder, "test::DeclaredHolder")
  NORV_FIELDS(label, one, many, inner, inners, count)
  xstring label = "h";
  TestRef one;
  xvector<TestRef> many;
  Inner inner;
  xvector<Inner> inners;
  int32_t count = 0;
};

// A class that declares its fields and writes its own VisitPrefs: the written one is used.
class OwnVisit : public PersistableObject<OwnVisit> {
  NORV_REFLECTED_CLASS(OwnVisit, "test::DeclaredOwnVisit")
  NORV_FIELDS(a, b)
  void VisitPrefs(IPrefVisitor& v) const { v << b; }
  TestRef a;
  TestRef b;
};

TEST(DeclaredFieldsTest, GeneratedVisitsFindEveryReferenceAndAWrittenOneOverrides) {
  Holder h;
  h.many.resize(2);
  h.inners.resize(3);
  IPrefVisitor v;
  h.AsIPersistable().table()->VisitPrefs(&h, v);
  const xvector<const void*> expected = {&h.one,          &h.many[0],       &h.many[1],
                                         &h.inner.ref,    &h.inners[0].ref, &h.inners[1].ref,
                                         &h.inners[2].ref};
  EXPECT_EQ(v.seen, expected);

  OwnVisit o;
  IPrefVisitor w;
  o.AsIPersistable().table()->VisitPrefs(&o, w);
  EXPECT_EQ(w.seen, xvector<const void*>{&o.b});
}

TEST(DeclaredFieldsTest, TheCollectorKeepsWhatEveryReferenceFieldReaches) {
  SpaceFixture space;
  CSpace* cs = space.cs();
  Holder* h = Holder::New(cs);
  xvector<Leaf*> reached;
  for (int i = 0; i < 5; ++i) reached.push_back(Leaf::New(cs));
  Leaf::New(cs);  // unreachable
  h->one.target = reached[0]->AsIPersistable();
  h->many.push_back({0, nullptr});
  h->many.push_back({0, reached[1]->AsIPersistable()});
  h->inner.ref.target = reached[2]->AsIPersistable();
  h->inners.resize(2);
  h->inners[0].ref.target = reached[3]->AsIPersistable();
  h->inners[1].ref.target = reached[4]->AsIPersistable();
  AddGcRoot(cs, h->AsIObject());
  EXPECT_EQ(GetNumObjects(cs), 7u);
  SynchronousGc(cs);
  EXPECT_EQ(GetNumObjects(cs), 6u);
  // The survivors are the ones referenced: dropping one reference frees exactly that leaf.
  h->inners.pop_back();
  SynchronousGc(cs);
  EXPECT_EQ(GetNumObjects(cs), 5u);
  RemoveGcRoot(cs, h->AsIObject());
}

TEST(DeclaredFieldsTest, TheMixinSerialisesThroughTheRecordAndRegistersTheFields) {
  Holder h;
  h.label = "box";
  h.count = 3;
  h.many = {{5, nullptr}};
  VectorOfByte bytes = Write(
      [](Archive& ar, const void* p) {
        const Holder* o = static_cast<const Holder*>(p);
        o->AsIPersistable().table()->Serialise(o, ar);
      },
      &h);
  EXPECT_EQ(bytes[0], kDeclaredRecordFormat);
  Holder r;
  InputArchive ar(bytes.data(), bytes.size());
  r.AsIPersistable().table()->Deserialise(&r, ar);
  EXPECT_EQ(r.label, "box");
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.many, h.many);

  const ReflectedClass& cls = Holder::Class();
  ASSERT_EQ(cls.GetInfo().fields.size(), 6u);
  const ReflectedField* count = cls.FindField("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->offset, static_cast<size_t>(reinterpret_cast<const char*>(&h.count) -
                                               reinterpret_cast<const char*>(&h)));
  EXPECT_EQ(count->type.ToString(), "int32");

  StringStream os;
  PrintInstance(os, h.AsIObject());
  const std::string text = os.str().c_str();
  EXPECT_NE(text.find("label = \"box\""), std::string::npos) << text;
  EXPECT_NE(text.find("count = 3"), std::string::npos) << text;
  EXPECT_NE(text.find("inner = { ref = <reference>, numbers = [] }"), std::string::npos) << text;
}

// ---- Changes through the operation callbacks

struct RecordingCallBacks : IOperationCallBacks {
  xvector<xstring> calls;
  void OnBeforeAssignValue(const AssignValue_params&) override { calls.push_back("before"); }
  void OnAfterAssignValueWithoutPrefs(const AssignValue_params&) override {
    calls.push_back("after");
  }
  void OnAfterAssignValueWithPrefs(const AssignValue_params&) override {
    calls.push_back("after with prefs");
  }
  void OnAssignPref(const AssignPref_params& p) override {
    calls.push_back("pref");
    IOperationCallBacks::OnAssignPref(p);
  }
  void OnCreateIntoVector(const CreateIntoVector_params& p) override {
    calls.push_back(p.visitPrefs ? "insert with prefs" : "insert");
  }
  void OnDeleteFromVector(const DeleteFromVector_params&) override { calls.push_back("erase"); }
  void OnSetInsert(const AssignValue_params&) override { calls.push_back("set insert"); }
  void OnSetDelete(const AssignValue_params&) override { calls.push_back("set erase"); }
  bool OnOffsetValue(const OffsetValue_params&) override {
    calls.push_back("offset");
    return true;
  }
};

class Changed : public PersistableObject<Changed> {
  NORV_REFLECTED_CLASS(Changed, "test::DeclaredChanged")
  NORV_FIELDS(balance, ref, ints, refs, codes, inner)
  int64_t balance = 0;
  TestRef ref;
  xvector<int32_t> ints;
  xvector<TestRef> refs;
  std::set<int32_t> codes;
  Inner inner;
};

TEST(DeclaredFieldsTest, ChangesByMemberPointerGoThroughTheCallbacks) {
  RecordingCallBacks cb;
  IOperationCallBacks* previous = SetOperationCallBacks(&cb);
  Changed c;
  Set(&c, &Changed::balance, 5);
  Offset(&c, &Changed::balance, -2);
  Set(&c, &Changed::ref, TestRef{9, nullptr});
  Set(&c, &Changed::inner, Inner{{3, nullptr}, {1}});
  PushBack(&c, &Changed::ints, 4);
  Insert(&c, &Changed::ints, 0, 3);
  PushBack(&c, &Changed::refs, TestRef{8, nullptr});
  Erase(&c, &Changed::ints, 1);
  EXPECT_TRUE(Insert(&c, &Changed::codes, 7));
  EXPECT_FALSE(Insert(&c, &Changed::codes, 7));
  EXPECT_TRUE(Erase(&c, &Changed::codes, 7));
  SetOperationCallBacks(previous);

  EXPECT_EQ(c.balance, 3);
  EXPECT_EQ(c.ref.oid, 9u);
  EXPECT_EQ(c.inner.numbers, xvector<int16_t>{1});
  EXPECT_EQ(c.ints, xvector<int32_t>{3});
  EXPECT_EQ(c.refs.size(), 1u);
  EXPECT_TRUE(c.codes.empty());
  const xvector<xstring> expected = {"before", "after",  "offset",  "pref",
                                     "before", "after with prefs", "insert",
                                     "insert", "insert with prefs", "erase",
                                     "set insert", "set erase"};
  EXPECT_EQ(cb.calls, expected);
}

}  // namespace
}  // namespace test
}  // namespace norv
