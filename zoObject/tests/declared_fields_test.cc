/*
 * Checks declared fields: the records that NORV_FIELDS types write and read, how these records
 * hold up as a class gains, loses, renames or retypes fields, the persistable mixin built on them,
 * member-pointer changes reported to the operation callbacks, and stored record schemas. The
 * helpers Write, WriteFields and ReadFields wrap an Archive over a byte vector, and ReadFields
 * always passes the class name "test::Account". TestRef is the reference field type throughout.
 * Tests that read records containing references first register DeserialiseTestRef with
 * SetPrefHooks and clear the hooks when they finish.
 */
#include "zoObject/declared_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "test_objects.h"
#include "zoObject/field_changes.h"
#include "zoObject/object_mixin.h"
#include "zoObject/print_instance.h"
#include "zoObject/record_schema.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {

// The runtime only passes IPrefVisitor through; the store defines it. This binary does not link
// the store, so it defines one that records what it is handed.
class IPrefVisitor {
 public:
  // Holds the address of each TestRef handed to the visitor, in visit order, so tests can compare
  // it with the addresses of the fields they expect.
  xvector<const void*> seen;
};

namespace test {
namespace {

// A stand-in for the store's persistent reference, with the four operators that make a type a
// reference field: stored as its OID, visited as an ordinary reference while transient.
struct TestRef {
  uint64_t oid = 0;
  ptr<IPersistable> target;
  // Compares the target as well as the OID, so a value read back compares equal to the original
  // only when the original's target was null.
  friend bool operator==(const TestRef& a, const TestRef& b) {
    return a.oid == b.oid && a.target == b.target;
  }
};
Archive& operator<<(Archive& ar, const TestRef& r) {
  ar.WriteFixed64(r.oid);
  return ar;
}
// A read always clears the target, because only the OID is stored.
InputArchive& operator>>(InputArchive& ar, TestRef& r) {
  r.oid = ar.ReadFixed64();
  r.target = nullptr;
  return ar;
}
// Records the field's address rather than its OID, which identifies the exact field that was
// visited.
IPrefVisitor& operator<<(IPrefVisitor& v, const TestRef& r) {
  v.seen.push_back(&r);
  return v;
}
// A null target is not passed on, so the collector sees only set references.
IObjectVisitor& operator<<(IObjectVisitor& v, const TestRef& r) {
  if (r.target) v.VisitObject(r.target);
  return v;
}
// The reference hooks skip a removed reference field: the stored OID.
void DeserialiseTestRef(InputArchive& ar, void* r) { static_cast<TestRef*>(r)->oid = ar.ReadFixed64(); }

// Runs a writer over a fresh byte vector and flushes the archive before the vector is returned.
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
  // The lambda captures nothing, so it converts to Write's function pointer; the type reaches it
  // only through the template parameter.
  return Write([](Archive& ar, const void* p) { SerialiseFields(ar, *static_cast<const T*>(p)); },
               &v);
}
template <class T>
void ReadFields(const VectorOfByte& bytes, T& v) {
  // The AtEnd check confirms that the reader consumed every byte, including the fields it skipped.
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

// The version written once by the fixture and read by all the others.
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
  // The default 1999 is the value expected after reading a record that lacks this field.
  int32_t since = 1999;
  NORV_FIELDS(name, balance, tags, home, next, since)
};
// Version 3 removes `tags` and `next` (the latter needs the reference hooks to skip), renames
// `balance` to `credit`, and declares its fields in another order.
struct AccountV3 {
  // The default -1 shows whether `credit` was filled from the stored `balance`.
  int64_t credit = -1;
  xstring name;
  Address home;
  int32_t since = 1999;
  // Declared in an order different from the stored record's order, so fields must be matched by
  // key, not by position.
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
  // `balance` is an int64 in the stored record, so reading it as a string must be refused.
  xstring name;
  xstring balance;
  NORV_FIELDS(name, balance)
};
struct AddressV2 {
  xstring street;
  xstring zip;
  NORV_FIELDS(street, zip)
};
// Changes a type inside a nested record; the error names the path home.zip.
struct AccountV5 {
  AddressV2 home;
  NORV_FIELDS(home)
};

class DeclaredFieldsVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third hook lets readers skip `next`, a reference field that version 3 no longer
    // declares.
    SetPrefHooks(nullptr, nullptr, &DeserialiseTestRef);
    v1_.name = "Ada";
    v1_.balance = -42;
    v1_.tags = {"gold", "early"};
    v1_.home = {"Main St", 8001};
    v1_.next.oid = 77;
    bytes_ = WriteFields(v1_);
  }
  // Clears the hooks so later tests do not inherit them.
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
  // `credit` is found under its alias `balance`, and `tags` and `next` are skipped.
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
  // Version 3 writes `credit`, a key version 1 lacks, so `balance` keeps its default of 0.
  EXPECT_EQ(old.balance, 0);
}

TEST_F(DeclaredFieldsVersionsTest, AChangedTypeIsRefusedNamingClassFieldAndBothTypes) {
  AccountV4 v4;
  try {
    ReadFields(bytes_, v4);
    FAIL() << "read an int64 as a string";
  } catch (const DeclaredFieldTypeException& e) {
    // The class name is the one ReadFields passed in, not one taken from the C++ type.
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
    // A nested mismatch is reported with the dotted path from the outer record.
    EXPECT_EQ(e.GetField(), "home.zip");
  }
}

TEST_F(DeclaredFieldsVersionsTest, DamagedRecordsThrow) {
  AccountV2 v2;
  VectorOfByte other = bytes_;
  // The first byte names the record format; 2 is a different format and must be refused.
  other[0] = 2;  // another format
  EXPECT_THROW(ReadFields(other, v2), NorvSystemException);
  // Every truncation throws instead of reading past the end.
  for (size_t n = 0; n < bytes_.size(); ++n) {
    VectorOfByte cut(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    // Version 3 skips fields, so some cuts fall inside skipped data as well as inside read data.
    AccountV3 v3;
    InputArchive ar(cut.data(), cut.size());
    EXPECT_THROW(DeserialiseFields(ar, v3, "test::Account"), NorvSystemException) << n;
  }
}

// ---- Every field kind

enum class Colour : uint8_t { kRed = 1, kBlue = 200 };
// kBig is 1 << 20 = 1048576, too large for one byte, so the plain enum must be stored at full
// width.
enum Plain { kOne = 1, kBig = 1 << 20 };

struct Money {
  int64_t cents = 0;
  friend bool operator==(const Money& a, const Money& b) { return a.cents == b.cents; }
};
// Money has its own Serialise and Deserialise, so it is stored as an opaque value; the schema
// reader later prints it as 8 bytes.
void Serialise(Archive& ar, const Money& m) { ar.WriteFixed64(static_cast<uint64_t>(m.cents)); }
void Deserialise(InputArchive& ar, Money& m) { m.cents = static_cast<int64_t>(ar.ReadFixed64()); }

struct Inner {
  TestRef ref;
  xvector<int16_t> numbers;
  NORV_FIELDS(ref, numbers)
};

// 24 declared fields, one for each kind the records support; RecordSchemaTest checks that count.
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

// Values sit at or near their type limits so that truncation or a change of sign would show; every
// reference that can have a target shares `target`.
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
  // The explicit length keeps the embedded NUL, so the string is 8 bytes long, not 4.
  k.text = xstring("with\0nul", 8);
  k.ints = {1, -2, 3};
  k.texts = {"", "x"};
  k.intSet = {-5, 9};
  k.textSet = {"a", "b"};
  k.inner.ref = {11, target};
  k.inner.numbers = {-1, 7};
  // Mixes a set target with a null one and an empty vector with a filled one.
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
  // Byte equality alone would not catch a value that is written and read through the same wrong
  // conversion, so the kinds with their own conversions are compared one by one.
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
  // The hook is needed because AllKinds holds reference fields that NoneOfThem does not declare
  // and must skip.
  SetPrefHooks(nullptr, nullptr, &DeserialiseTestRef);
  NoneOfThem none;
  ReadFields(WriteFields(Filled(nullptr)), none);
  // The record has no `other`, so the default of 5 survives.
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
  // Compares the record's last value.size() bytes with them.
  EXPECT_TRUE(std::equal(value.begin(), value.end(), record.end() - value.size()));
}

// ---- Objects: the mixin uses the generated functions

class Leaf : public PersistableObject<Leaf> {
  NORV_REFLECTED_CLASS(Leaf, "test::DeclaredLeaf")
  NORV_FIELDS(value)
  int32_t value = 0;
};

// Reference fields sit at the top level, in a vector, in a nested record and in a vector of nested
// records.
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
  // Calls the generated VisitPrefs through the persistable's function table, as the runtime would.
  h.AsIPersistable().table()->VisitPrefs(&h, v);
  // The expected order is the declaration order, with vector elements and nested records visited
  // in their own order.
  const xvector<const void*> expected = {&h.one,          &h.many[0],       &h.many[1],
                                         &h.inner.ref,    &h.inners[0].ref, &h.inners[1].ref,
                                         &h.inners[2].ref};
  EXPECT_EQ(v.seen, expected);

  OwnVisit o;
  IPrefVisitor w;
  o.AsIPersistable().table()->VisitPrefs(&o, w);
  // Only `b` is visited, so the class's own VisitPrefs replaced the generated one.
  EXPECT_EQ(w.seen, xvector<const void*>{&o.b});
}

TEST(DeclaredFieldsTest, TheCollectorKeepsWhatEveryReferenceFieldReaches) {
  SpaceFixture space;
  CSpace* cs = space.cs();
  // Seven objects in total: the holder, the five leaves that it references and one unreferenced
  // leaf.
  Holder* h = Holder::New(cs);
  xvector<Leaf*> reached;
  for (int i = 0; i < 5; ++i) reached.push_back(Leaf::New(cs));
  Leaf::New(cs);  // unreachable
  h->one.target = reached[0]->AsIPersistable();
  // A null target is skipped by the visitor, so this entry keeps nothing alive.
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
  // Removes the root so the fixture's space can be torn down.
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
        // Serialises through the mixin's function table, so the bytes are the declared record.
        o->AsIPersistable().table()->Serialise(o, ar);
      },
      &h);
  // The first byte identifies the declared record format.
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
  // The registered offset must equal the member's real offset inside Holder.
  EXPECT_EQ(count->offset, static_cast<size_t>(reinterpret_cast<const char*>(&h.count) -
                                               reinterpret_cast<const char*>(&h)));
  EXPECT_EQ(count->type.ToString(), "int32");

  StringStream os;
  PrintInstance(os, h.AsIObject());
  const std::string text = os.str().c_str();
  EXPECT_NE(text.find("label = \"box\""), std::string::npos) << text;
  EXPECT_NE(text.find("count = 3"), std::string::npos) << text;
  // A reference is printed as a placeholder, and an empty vector as [].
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
    // Also forwards to the base handler, so the default handling still runs after the call is
    // recorded.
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
    // The expected trace has only "offset" for Offset, with no before/after pair.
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
  // 5 and then an offset of -2 leave 3.
  Set(&c, &Changed::balance, 5);
  Offset(&c, &Changed::balance, -2);
  // Assigning a reference reports only "pref", not a before/after pair.
  Set(&c, &Changed::ref, TestRef{9, nullptr});
  // Inner holds a reference, so this assignment ends with "after with prefs".
  Set(&c, &Changed::inner, Inner{{3, nullptr}, {1}});
  PushBack(&c, &Changed::ints, 4);
  // Inserting 3 at index 0 gives {3, 4}; erasing index 1 then leaves {3}.
  Insert(&c, &Changed::ints, 0, 3);
  PushBack(&c, &Changed::refs, TestRef{8, nullptr});
  Erase(&c, &Changed::ints, 1);
  EXPECT_TRUE(Insert(&c, &Changed::codes, 7));
  // A duplicate insert returns false and adds no entry to the trace.
  EXPECT_FALSE(Insert(&c, &Changed::codes, 7));
  EXPECT_TRUE(Erase(&c, &Changed::codes, 7));
  // Restores the previous callbacks before the checks, so a failed expectation does not leave the
  // recorder installed.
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


// ---- Stored schemas

// A value type stored opaquely that holds a reference: only its own code finds it.
struct Tagged {
  // The reference is inside a value stored with its own Serialise, so readers that know only the
  // schema cannot locate it.
  TestRef ref;
};
void Serialise(Archive& ar, const Tagged& t) { ar.WriteFixed64(t.ref.oid); }
void Deserialise(InputArchive& ar, Tagged& t) { t.ref.oid = ar.ReadFixed64(); }
// Only this function tells visitors where the reference is.
void VisitPrefs(IPrefVisitor& v, const Tagged& t) { v << t.ref; }

struct WithTagged {
  int32_t n = 0;
  Tagged tagged;
  NORV_FIELDS(n, tagged)
};

// A class that declares its fields but writes its own bytes has no schema; one that leaves
// them to the mixin has its declared one.
class OwnBytes : public PersistableObject<OwnBytes> {
  NORV_REFLECTED_CLASS(OwnBytes, "test::OwnBytes")
  NORV_FIELDS(n)
  void Serialise(Archive& ar) const { ar.WriteFixed32(static_cast<uint32_t>(n)); }
  void Deserialise(InputArchive& ar) { n = static_cast<int32_t>(ar.ReadFixed32()); }
  int32_t n = 0;
};

std::string WireText(const FieldSchema& f) { return detail::FieldWireText(f.wire.bytes, f.wire.size); }

// Throws when the field is missing, so the test fails with a message instead of dereferencing
// null.
const FieldSchema& Field(const RecordSchema& s, const char* name) {
  const FieldSchema* f = s.Find(FieldKey(name));
  if (f == nullptr) throw std::runtime_error(std::string("no field ") + name);
  return *f;
}

VectorOfByte WriteSchema(const RecordSchema& s) {
  return Write([](Archive& ar, const void* p) {
    SerialiseRecordSchema(ar, *static_cast<const RecordSchema*>(p));
  }, &s);
}

std::shared_ptr<const RecordSchema> ReadSchema(const VectorOfByte& bytes) {
  InputArchive ar(bytes.data(), bytes.size());
  // The end check confirms that the reader consumed the whole stored schema.
  auto s = DeserialiseRecordSchema(ar);
  EXPECT_TRUE(ar.AtEnd());
  return s;
}

TEST(RecordSchemaTest, DescribesEachFieldByNameKeyWireAndReferences) {
  const RecordSchema& all = *RecordSchemaOf<AllKinds>();
  ASSERT_EQ(all.fields.size(), 24u);
  EXPECT_EQ(all.fields[3].name, "i64");
  EXPECT_EQ(all.fields[3].key, FieldKey("i64"));
  EXPECT_EQ(WireText(all.fields[3]), "int64");
  // A plain integer field carries no flags.
  EXPECT_EQ(all.fields[3].flags, 0);
  EXPECT_EQ(WireText(Field(all, "ref")), "reference");
  EXPECT_EQ(Field(all, "ref").flags, FieldSchema::kHoldsReferences);
  EXPECT_EQ(WireText(Field(all, "refs")), "vector<reference>");
  EXPECT_EQ(Field(all, "refs").flags, FieldSchema::kHoldsReferences);
  // Inner holds a TestRef, so a field of type Inner is marked as holding references.
  EXPECT_EQ(Field(all, "inner").flags, FieldSchema::kHoldsReferences);
  EXPECT_EQ(WireText(Field(all, "colour")), "enum<uint8>");
  // Money has no VisitPrefs and holds no reference, so its flags stay 0.
  EXPECT_EQ(Field(all, "money").flags, 0);
  EXPECT_EQ(Field(all, "ints").record, nullptr);
  // Records and vectors of records carry the schema of their value type.
  for (const char* name : {"inner", "inners"}) {
    ASSERT_NE(Field(all, name).record, nullptr) << name;
    EXPECT_EQ(Field(all, name).record->fields.size(), 2u);
    EXPECT_EQ(WireText(Field(*Field(all, name).record, "numbers")), "vector<int16>");
  }
  // An alias is listed after the declared fields under its old name.
  const RecordSchema& v3 = *RecordSchemaOf<AccountV3>();
  // Four declared fields plus one entry for the alias.
  ASSERT_EQ(v3.fields.size(), 5u);
  EXPECT_EQ(v3.fields[4].name, "balance");
  EXPECT_EQ(v3.fields[4].flags, FieldSchema::kOldName);
  EXPECT_EQ(WireText(v3.fields[4]), "int64");
  // A reference inside an opaque value is flagged: a reader without the type cannot find it.
  EXPECT_EQ(Field(*RecordSchemaOf<WithTagged>(), "tagged").flags,
            FieldSchema::kHoldsReferences | FieldSchema::kOpaqueReferences);

  // A class that writes its own bytes registers no schema; Holder's registered schema is the same
  // object RecordSchemaOf returns.
  EXPECT_EQ(OwnBytes::Class().GetInfo().recordSchema, nullptr);
  EXPECT_EQ(Holder::Class().GetInfo().recordSchema, RecordSchemaOf<Holder>());
}

TEST(RecordSchemaTest, TheStoredFormReadsBackAndDamageIsRefused) {
  const RecordSchema& all = *RecordSchemaOf<AllKinds>();
  const VectorOfByte bytes = WriteSchema(all);
  // A written schema reads back equal, and two different versions compare unequal.
  EXPECT_TRUE(SameRecordSchema(*ReadSchema(bytes), all));
  EXPECT_FALSE(SameRecordSchema(*RecordSchemaOf<AccountV1>(), *RecordSchemaOf<AccountV2>()));
  // The bytes edited below: count, then `i8`: name length and bytes, key (4..7), wire (8),
  // flags (9).

  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every strict prefix of the stored schema must throw.
    InputArchive cut(bytes.data(), n);
    EXPECT_ANY_THROW(DeserialiseRecordSchema(cut)) << n;
  }
  auto refused = [](VectorOfByte b, const std::string& cause) {
    try {
      ReadSchema(b);
      ADD_FAILURE() << cause;
    } catch (const BadRecordSchemaException& e) {
      EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
    }
  };
  VectorOfByte badKey = bytes;
  // Flipping one bit of the key makes it disagree with the key computed from the name.
  badKey[4] ^= 1;
  refused(badKey, "field i8: the key is not its name's");
  VectorOfByte badFlags = bytes;
  // 8 is not a known flag bit.
  badFlags[9] = 8;
  refused(badFlags, "field i8: unknown flags 8");
  VectorOfByte badWire = bytes;
  // 0x30 is 48, a wire type the reader does not know.
  badWire[8] = 0x30;
  refused(badWire, "field i8: Damaged declared record: unknown field wire type 48");
  RecordSchema twice;
  // Two entries with the same key are refused.
  twice.fields = {all.fields[0], all.fields[0]};
  refused(WriteSchema(twice), "field i8 is listed twice");
  // Nesting beyond the limit (a record field inside a record field ...).
  auto deep = std::make_shared<RecordSchema>();
  // Wraps the empty innermost schema kMaxRecordSchemaDepth + 1 times, so the outermost schema
  // nests one level beyond the limit.
  for (int i = 0; i <= kMaxRecordSchemaDepth; ++i) {
    auto outer = std::make_shared<RecordSchema>();
    outer->fields.push_back(Field(all, "inner"));
    outer->fields[0].record = deep;
    deep = outer;
  }
  refused(WriteSchema(*deep), "schemas nested too deep");
}

TEST(RecordSchemaTest, MergingKeepsEveryStoredFieldAndTakesTheDeclaredVersions) {
  const RecordSchema& v1 = *RecordSchemaOf<AccountV1>();
  // Version 4 drops three fields and changes the type of `balance`.
  auto merged = MergeRecordSchemas(v1, *RecordSchemaOf<AccountV4>());
  ASSERT_EQ(merged->fields.size(), 5u);
  EXPECT_EQ(WireText(Field(*merged, "balance")), "string");
  EXPECT_EQ(WireText(Field(*merged, "next")), "reference");
  // Merging the same version again changes nothing.
  EXPECT_TRUE(SameRecordSchema(*MergeRecordSchemas(*merged, *RecordSchemaOf<AccountV4>()), *merged));
  EXPECT_TRUE(SameRecordSchema(*MergeRecordSchemas(v1, v1), v1));
  // Version 2 adds a field at the end; version 5 changes a field of the nested type.
  merged = MergeRecordSchemas(*merged, *RecordSchemaOf<AccountV2>());
  ASSERT_EQ(merged->fields.size(), 6u);
  EXPECT_EQ(merged->fields[5].name, "since");
  EXPECT_EQ(WireText(Field(*merged, "balance")), "int64");
  // The merge descends into nested records: `home.zip` becomes a string while `street` is kept.
  merged = MergeRecordSchemas(*merged, *RecordSchemaOf<AccountV5>());
  const RecordSchema& home = *Field(*merged, "home").record;
  EXPECT_EQ(WireText(Field(home, "zip")), "string");
  EXPECT_EQ(WireText(Field(home, "street")), "string");
}

// Prints a reference as "#" followed by its OID, the form the expected text uses.
void PrintTestRef(xostream& os, uint64_t oid) {
  os << "#";
  os.put(oid);
}

class ReadBySchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPrefHooks(nullptr, nullptr, &DeserialiseTestRef); }
  void TearDown() override { SetPrefHooks(nullptr, nullptr, nullptr); }
  // Reads `bytes` by `schema`, checking it reads them all; the printed text.
  std::string Read(const VectorOfByte& bytes, const RecordSchema& schema,
                   SchemaRecordContents* contents = nullptr) {
    InputArchive ar(bytes.data(), bytes.size());
    StringStream os;
    // Each test reads under the class name "test::Account", which opens the printed text.
    SchemaRecordContents c = ReadRecordBySchema(ar, schema, "test::Account", &os, &PrintTestRef);
    EXPECT_TRUE(ar.AtEnd());
    if (contents != nullptr) *contents = c;
    return os.str().c_str();
  }
};

TEST_F(ReadBySchemaTest, EveryFieldKindIsShownByNameAndEveryReferenceFound) {
  AllKinds k = Filled(nullptr);
  k.text = "hello";  // the printed text is read back as a C string
  SchemaRecordContents contents;
  const std::string text = Read(WriteFields(k), *RecordSchemaOf<AllKinds>(), &contents);
  // OIDs are collected in field order: inner 11, inners 12 and 13, ref 14, refs 15 and 16, whether
  // or not their targets are set.
  EXPECT_EQ(contents.references, (xvector<uint64_t>{11, 12, 13, 14, 15, 16}));
  EXPECT_FALSE(contents.opaqueReferences);
  EXPECT_EQ(text.rfind("test::Account {\n  i8 = -8\n  i16 = -16000\n", 0), 0u) << text;
  for (const char* line :
       {"  i64 = -1152921504606846976\n", "  u64 = 18446744073709551615\n", "  b = true\n",
        "  colour = 200\n", "  text = \"hello\"\n", "  texts = [\"\", \"x\"]\n", "  intSet = {-5, 9}\n",
        "  inner = { ref = #11, numbers = [-1, 7] }\n",
        "  inners = [{ ref = #12, numbers = [] }, { ref = #13, numbers = [4] }]\n",
        "  money = <opaque, 8 bytes>\n", "  refs = [#15, #16]\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The printed record ends with a newline and a closing brace.
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
}

TEST_F(ReadBySchemaTest, ARecordOfAnyVersionIsReadAndUnknownKeysAreShownAsKeys) {
  AccountV1 v1;
  v1.name = "Ada";
  v1.balance = -42;
  v1.tags = {"gold"};
  v1.next.oid = 77;
  // Version 3's schema: `balance` is its alias, `tags` and `next` are unknown to it.
  SchemaRecordContents contents;
  const std::string text = Read(WriteFields(v1), *RecordSchemaOf<AccountV3>(), &contents);
  EXPECT_NE(text.find("  balance = -42\n"), std::string::npos) << text;
  char tags[32];
  // A stored key that the schema lacks is printed as # and eight hex digits of FieldKey.
  std::snprintf(tags, sizeof tags, "  #%08x = [\"gold\"]\n", FieldKey("tags"));
  EXPECT_NE(text.find(tags), std::string::npos) << text;
  // `next` is unknown to version 3, but its wire type still marks it as a reference, so 77 is
  // found.
  EXPECT_EQ(contents.references, xvector<uint64_t>{77});

  WithTagged t;
  t.tagged.ref.oid = 5;
  Read(WriteFields(t), *RecordSchemaOf<WithTagged>(), &contents);
  // The reference inside Tagged is not found, and the contents report that an opaque value may
  // hold one.
  EXPECT_TRUE(contents.opaqueReferences);
  EXPECT_TRUE(contents.references.empty());
  // The class itself reads and visits that reference.
  WithTagged back;
  ReadFields(WriteFields(t), back);
  EXPECT_EQ(back.tagged.ref.oid, 5u);
  IPrefVisitor visitor;
  // VisitPrefFields reaches it through Tagged's own VisitPrefs.
  VisitPrefFields(visitor, back);
  EXPECT_EQ(visitor.seen.size(), 1u);

  VectorOfByte bytes = WriteFields(v1);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    InputArchive cut(bytes.data(), n);
    EXPECT_ANY_THROW(ReadRecordBySchema(cut, *RecordSchemaOf<AccountV1>(), "x", nullptr)) << n;
  }
  // Replacing the format byte makes the schema reader refuse the record as well.
  bytes[0] = 2;
  InputArchive other(bytes.data(), bytes.size());
  EXPECT_THROW(ReadRecordBySchema(other, *RecordSchemaOf<AccountV1>(), "x", nullptr),
               NorvSystemException);
}

}  // namespace
}  // namespace test
}  // namespace norv
