/*
 * Tests the TypeOps function tables, which construct, copy, compare, search, serialise, print and
 * visit values over raw memory, for built-in reflection tags, for application types through
 * TypeOpsFor and a TypeOpsTraits specialisation, and for lookup by description through
 * FindTypeOps. The helpers drive a table over untyped buffers and check its answers against
 * std::lower_bound, std::upper_bound and a serialise round trip, and CheckBuiltin bundles them for
 * one tag. Tests that register names do so under their own target and unregister it at the end.
 * The reference-hook test resets the global hooks it installs, so lookups return to their first
 * state for any later test.
 */
#include "zoObject/type_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zoObject/reflection_registry.h"
#include "zoObject/type_ops_for.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

// Serialises n elements through `ops` and returns the bytes.
VectorOfByte SerialiseAll(const TypeOps& ops, const void* first, std::size_t stride,
                          std::size_t n) {
  VectorOfByte bytes;
  // The archive lives in its own scope, so its destructor runs while `out` and `bytes` are still
  // alive and before `bytes` is returned.
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    ops.SerialiseArray(ar, first, stride, n);
  }
  return bytes;
}

xstring PrintOf(const TypeOps& ops, const void* v) {
  StringStream os;
  ops.PrintVariable(os, v);
  return os.str();
}

// Checks the four searches of `ops` over `sorted` against std::lower_bound/upper_bound, for
// every key in `keys`, with the elements spread at `stride` bytes.
template <class T>
void CheckSearches(const TypeOps& ops, const std::vector<T>& sorted, const std::vector<T>& keys) {
  // Elements are not contiguous, so the searches must honour the stride: for int32_t each element
  // sits 20 bytes after the previous one.
  constexpr std::size_t kStride = sizeof(T) + 16;  // interleaved with a payload
  // One spare stride keeps `raw` non-empty even when `sorted` is empty.
  std::vector<unsigned char> raw(kStride * (sorted.size() + 1));
  ops.ConstructArray(raw.data(), kStride, sorted.size());
  // The slots are constructed first because assignment needs live objects, as xstring does; the
  // source is the contiguous vector, so its stride is sizeof(T).
  ops.AssignArray(raw.data(), kStride, sorted.data(), sizeof(T), sorted.size());
  const std::size_t n = sorted.size();
  for (const T& key : keys) {
    const auto lb = std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin();
    const auto ub = std::upper_bound(sorted.begin(), sorted.end(), key) - sorted.begin();
    EXPECT_EQ(ops.LowerBound(raw.data(), kStride, n, &key), lb);
    EXPECT_EQ(ops.UpperBound(raw.data(), kStride, n, &key), ub);
    // ReverseLowerBound is the last index whose key is not greater than `key`, or -1; FindLast is
    // that index only when the key is present. Over {1,2,2,5}, key 2 gives lb 1, ub 3, so 2 and 2;
    // key 3 gives lb = ub = 3, so 2 and -1.
    EXPECT_EQ(ops.ReverseLowerBound(raw.data(), kStride, n, &key), ub - 1);
    EXPECT_EQ(ops.FindLast(raw.data(), kStride, n, &key), lb == ub ? -1 : ub - 1);
  }
  // The buffer is raw bytes, so element destructors run only through this call.
  ops.DestructArray(raw.data(), kStride, sorted.size());
}

// Round trip of `values` through SerialiseArray/DeserialiseArray; every proper prefix of the
// bytes must throw instead of reading past the end.
template <class T>
void CheckRoundTrip(const TypeOps& ops, const std::vector<T>& values) {
  const VectorOfByte bytes = SerialiseAll(ops, values.data(), sizeof(T), values.size());
  std::vector<T> back(values.size());
  InputArchive in(bytes.data(), bytes.size());
  ops.DeserialiseArray(in, back.data(), sizeof(T), back.size());
  // AtEnd shows that deserialising consumed exactly the bytes that serialising wrote.
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(back, values);
  // Cuts run from 0 (empty input) to one byte short. Every caller passes at least one value, so
  // even the empty input must throw.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<T> partial(values.size());
    VectorOfByte prefix(bytes.begin(), bytes.begin() + cut);
    InputArchive truncated(prefix.data(), prefix.size());
    EXPECT_ANY_THROW(ops.DeserialiseArray(truncated, partial.data(), sizeof(T), partial.size()))
        << "cut at " << cut;
  }
}

template <class T>
void CheckBuiltin(EReflectionTag tag, std::vector<T> values, const char* printedFirst) {
  const auto desc = ReflectionByteCodeValue::Builtin(tag);
  SCOPED_TRACE(desc.ToString());
  const TypeOps& ops = BuiltinTypeOps(tag);
  // Lookup by description must give the very table BuiltinTypeOps returns, not an equal copy.
  EXPECT_EQ(FindTypeOps(desc.AsReflectionByteCode()), &ops);
  EXPECT_EQ(ops.size, sizeof(T));
  EXPECT_EQ(ops.alignment, alignof(T));
  // Built-in values hold no references, so neither visit function is set.
  EXPECT_EQ(ops.VisitPrefsInArray, nullptr);
  EXPECT_EQ(ops.VisitObjectsInArray, nullptr);
  EXPECT_EQ(PrintOf(ops, &values[0]), printedFirst);
  CheckRoundTrip(ops, values);
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_EQ(ops.Less(&values[i], &values[i + 1]), values[i] < values[i + 1]);
    EXPECT_EQ(ops.Equal(&values[i], &values[i + 1]), values[i] == values[i + 1]);
  }
  // Each key now occurs twice, so its lower and upper bounds differ by two.
  std::vector<T> withDuplicates = values;
  withDuplicates.insert(withDuplicates.end(), values.begin(), values.end());
  std::sort(withDuplicates.begin(), withDuplicates.end());
  // Over an empty array every search gives 0, or -1 for the reverse ones.
  CheckSearches(ops, std::vector<T>{}, values);
  CheckSearches(ops, values, values);
  CheckSearches(ops, withDuplicates, values);
  // A single element, the second smallest, gives keys below, equal to and above it.
  CheckSearches(ops, std::vector<T>{values[1]}, values);
}

TEST(TypeOpsTest, BuiltinsCompareSearchSerialiseAndPrint) {
  CheckBuiltin<int8_t>(EReflectionTag::kInt8, {-3, 127, -128, 0, 5}, "-3");
  CheckBuiltin<int16_t>(EReflectionTag::kInt16, {-300, 32767, 0, 12}, "-300");
  CheckBuiltin<int32_t>(EReflectionTag::kInt32, {-70000, 1, 2, 1 << 30}, "-70000");
  CheckBuiltin<int64_t>(EReflectionTag::kInt64, {INT64_MIN, -1, 0, INT64_MAX},
                        "-9223372036854775808");
  CheckBuiltin<uint8_t>(EReflectionTag::kUint8, {200, 0, 7}, "200");
  CheckBuiltin<uint16_t>(EReflectionTag::kUint16, {65535, 0, 7}, "65535");
  CheckBuiltin<uint32_t>(EReflectionTag::kUint32, {4000000000u, 0, 7}, "4000000000");
  CheckBuiltin<uint64_t>(EReflectionTag::kUint64, {UINT64_MAX, 0, 7}, "18446744073709551615");
  CheckBuiltin<double>(EReflectionTag::kDouble, {2.5, -1.0, 0.0, 1e300}, "2.5");
  CheckBuiltin<xstring>(EReflectionTag::kString, {"pear", "", "apple", xstring(300, 'z')},
                        "\"pear\"");
  // An OID prints as two 8-digit hexadecimal halves: 0x100000002 gives high 1 and low 2.
  CheckBuiltin<uint64_t>(EReflectionTag::kOid, {0x100000002ull, 0, 5}, "00000001:00000002");
}

// std::vector<bool> has no addressable elements, so bool is checked over a plain array.
TEST(TypeOpsTest, BoolOverAPlainArray) {
  const TypeOps& ops = BuiltinTypeOps(EReflectionTag::kBool);
  const bool sorted[4] = {false, false, true, true};
  const bool f = false, t = true;
  // Stride 1 over {false,false,true,true}: the first true is at 2, and the first element greater
  // than false is also at 2.
  EXPECT_EQ(ops.LowerBound(sorted, 1, 4, &t), 2);
  EXPECT_EQ(ops.UpperBound(sorted, 1, 4, &f), 2);
  // The last element not greater than false is at 1. With n = 2 only falses remain, so FindLast of
  // true is -1.
  EXPECT_EQ(ops.ReverseLowerBound(sorted, 1, 4, &f), 1);
  EXPECT_EQ(ops.FindLast(sorted, 1, 4, &t), 3);
  EXPECT_EQ(ops.FindLast(sorted, 1, 2, &t), -1);
  EXPECT_EQ(PrintOf(ops, &t), "true");
  const VectorOfByte bytes = SerialiseAll(ops, sorted, 1, 4);
  // Each bool is one byte, 0 or 1.
  EXPECT_EQ(bytes, (VectorOfByte{0, 0, 1, 1}));
  bool back[4] = {};
  InputArchive in(bytes.data(), bytes.size());
  ops.DeserialiseArray(in, back, 1, 4);
  EXPECT_TRUE(std::equal(back, back + 4, sorted));
}

TEST(TypeOpsTest, DamagedBuiltinInputThrows) {
  const uint8_t badBool[] = {2};
  bool b = false;
  InputArchive in(badBool, 1);
  // A bool byte other than 0 or 1 is rejected as damaged input.
  EXPECT_THROW(BuiltinTypeOps(EReflectionTag::kBool).DeserialiseVariable(in, &b),
               NorvSystemException);
  // A string whose length claims more bytes than there are.
  const uint8_t badString[] = {0x7F, 'a', 'b'};
  xstring s;
  InputArchive in2(badString, sizeof badString);
  // A length that runs past the input is reported as an overrun, a different exception type from
  // the invalid bool.
  EXPECT_THROW(BuiltinTypeOps(EReflectionTag::kString).DeserialiseVariable(in2, &s),
               InputArchiveOverrunException);
}

TEST(TypeOpsTest, StringArrayCopiesAndDestroysInPlace) {
  const TypeOps& ops = BuiltinTypeOps(EReflectionTag::kString);
  alignas(xstring) unsigned char a[3 * sizeof(xstring)], b[3 * sizeof(xstring)];
  // `a` is raw storage, so it is constructed before assignment, while `b` is filled by copy
  // construction straight into raw storage.
  ops.ConstructArray(a, sizeof(xstring), 3);
  const xstring src[3] = {"one", xstring(100, 'x'), "three"};
  ops.AssignArray(a, sizeof(xstring), src, sizeof(xstring), 3);
  ops.CopyConstructArray(b, sizeof(xstring), a, sizeof(xstring), 3);
  EXPECT_EQ(reinterpret_cast<xstring*>(b)[1], src[1]);
  xstring one;
  // `one` is already a live string, so it is destroyed before being copy-constructed in place.
  // After the second destruction it is constructed again, because assignment needs a live target
  // and its own destructor runs at scope end.
  ops.DestructVariable(&one);
  ops.CopyConstructVariable(&one, &src[2]);
  EXPECT_EQ(one, "three");
  ops.DestructVariable(&one);
  ops.ConstructVariable(&one);
  ops.AssignVariable(&one, &src[0]);
  EXPECT_EQ(one, "one");
  // Both arrays are raw bytes, so their strings are freed only here.
  ops.DestructArray(a, sizeof(xstring), 3);
  ops.DestructArray(b, sizeof(xstring), 3);
}

// A type whose only move is its copy, which may throw.
struct CopiesOnly {
  CopiesOnly() = default;
  CopiesOnly(const CopiesOnly& o) : v(o.v) {}
  CopiesOnly& operator=(const CopiesOnly& o) {
    v = o.v;
    return *this;
  }
  int v = 0;
};

TEST(TypeOpsTest, RelocationMovesWithoutThrowingOrIsAbsent) {
  const TypeOps& ops = BuiltinTypeOps(EReflectionTag::kString);
  ASSERT_NE(ops.RelocateVariable, nullptr);
  // A short string points into itself, a long one owns heap memory: both move whole.
  for (const xstring& value : {xstring("short"), xstring(100, 'x')}) {
    alignas(xstring) unsigned char from[sizeof(xstring)], to[sizeof(xstring)];
    ops.CopyConstructVariable(from, &value);
    // Only `to` is destroyed afterwards: relocation leaves `from` needing no destructor.
    ops.RelocateVariable(to, from);
    EXPECT_EQ(*reinterpret_cast<xstring*>(to), value);
    ops.DestructVariable(to);
  }
  // Without a non-throwing move, the table offers no relocation.
  EXPECT_EQ(TypeOpsFor<CopiesOnly>().RelocateVariable, nullptr);
}

// An application value type: ordered by (currency, cents), with references it reports.
struct Money {
  xstring currency;
  int64_t cents = 0;
  std::vector<int32_t> history;
  friend bool operator==(const Money& a, const Money& b) {
    return a.currency == b.currency && a.cents == b.cents && a.history == b.history;
  }
  // Order ignores `history` while equality includes it, so two values can be unordered yet
  // unequal.
  friend bool operator<(const Money& a, const Money& b) {
    return a.currency != b.currency ? a.currency < b.currency : a.cents < b.cents;
  }
};
void Serialise(Archive& ar, const Money& m) {
  detail::SerialiseValue(ar, m.currency);
  detail::SerialiseValue(ar, m.cents);
  detail::SerialiseValue(ar, m.history);
}
void Deserialise(InputArchive& ar, Money& m) {
  detail::DeserialiseValue(ar, m.currency);
  detail::DeserialiseValue(ar, m.cents);
  detail::DeserialiseValue(ar, m.history);
}
void Print(xostream& os, const Money& m) { os << m.currency << ' ' << m.cents; }
int gVisited = 0;
// Counts history elements instead of reporting references, so the test can tell how many values
// were visited.
void VisitPrefs(IPrefVisitor&, const Money& m) { gVisited += static_cast<int>(m.history.size()); }

TEST(TypeOpsTest, TypeOpsForAnApplicationValueType) {
  const TypeOps& ops = TypeOpsFor<Money>();
  EXPECT_EQ(&TypeOpsFor<Money>(), &ops);
  std::vector<Money> values = {{"EUR", 5, {1}}, {"CHF", 7, {}}, {"EUR", -2, {1, 2, 3}}};
  EXPECT_EQ(PrintOf(ops, &values[0]), "EUR 5");
  CheckRoundTrip(ops, values);
  // Sorted order is CHF 7, EUR -2, EUR 5, the order the nested print below shows.
  std::sort(values.begin(), values.end());
  CheckSearches(ops, values, values);
  // AAA lies below every key, ZZZ above, and EUR 0 between EUR -2 and EUR 5; none is present.
  CheckSearches(ops, values, std::vector<Money>{{"AAA", 0, {}}, {"ZZZ", 0, {}}, {"EUR", 0, {}}});

  ASSERT_NE(ops.VisitPrefsInArray, nullptr);
  EXPECT_EQ(ops.VisitObjectsInArray, nullptr);
  gVisited = 0;
  ops.VisitPrefsInArray(*reinterpret_cast<IPrefVisitor*>(&gVisited), values.data(), sizeof(Money),
                        values.size());
  // History sizes 1 + 0 + 3 give 4, so every element was visited.
  EXPECT_EQ(gVisited, 4);

  // Vectors of value types compose.
  const TypeOps& vec = TypeOpsFor<std::vector<Money>>();
  std::vector<std::vector<Money>> nested = {values, {}};
  EXPECT_EQ(PrintOf(vec, &nested[0]), "[CHF 7, EUR -2, EUR 5]");
  CheckRoundTrip(vec, nested);
  ASSERT_NE(vec.VisitPrefsInVariable, nullptr);

  // Found by name once registered.
  XTarget* t = RegisterTarget({"Test/TypeOps"});
  const auto desc = ReflectionByteCodeValue::Named("test::Money");
  EXPECT_EQ(FindTypeOps(desc.AsReflectionByteCode()), nullptr);
  RegisterReflectedTypeOps(*t, desc, ops);
  EXPECT_EQ(FindTypeOps(desc.AsReflectionByteCode()), &ops);
  EXPECT_THROW(RegisterReflectedTypeOps(*t, desc, BuiltinTypeOps(EReflectionTag::kInt8)),
               DuplicateReflectedNameException);
  RegisterReflectedTypedef(*t, "test::Cash", desc);
  const auto cash = ReflectionByteCodeValue::Named("test::Cash");
  EXPECT_EQ(FindTypeOps(cash.AsReflectionByteCode()), &ops);
  UnregisterTarget(t);
  EXPECT_EQ(FindTypeOps(desc.AsReflectionByteCode()), nullptr);
}

struct Point {
  int32_t x = 0, y = 0;
  friend bool operator==(Point a, Point b) { return a.x == b.x && a.y == b.y; }
  friend bool operator<(Point a, Point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }
};

}  // namespace

template <>
struct TypeOpsTraits<Point> {
  // Two fixed 32-bit words per point, so three points take 24 bytes.
  static void Serialise(Archive& ar, const Point& p) {
    ar.WriteFixed32(static_cast<uint32_t>(p.x));
    ar.WriteFixed32(static_cast<uint32_t>(p.y));
  }
  static void Deserialise(InputArchive& ar, Point& p) {
    p.x = static_cast<int32_t>(ar.ReadFixed32());
    p.y = static_cast<int32_t>(ar.ReadFixed32());
  }
  static void Print(xostream& os, const Point& p) { os << '(' << p.x << ',' << p.y << ')'; }
  // Declaring VisitObjects, even an empty one, is what sets VisitObjectsInArray; with no
  // VisitPrefs its array form stays null.
  static void VisitObjects(IObjectVisitor&, const Point&) {}
};

namespace {

TEST(TypeOpsTest, TraitsSpecialisationSuppliesTheOperations) {
  const TypeOps& ops = TypeOpsFor<Point>();
  std::vector<Point> points = {{1, 2}, {-1, 5}, {1, 1}};
  EXPECT_EQ(PrintOf(ops, &points[0]), "(1,2)");
  EXPECT_EQ(SerialiseAll(ops, points.data(), sizeof(Point), 3).size(), 24u);
  CheckRoundTrip(ops, points);
  EXPECT_NE(ops.VisitObjectsInArray, nullptr);
  EXPECT_EQ(ops.VisitPrefsInArray, nullptr);
}

TEST(TypeOpsTest, FindTypeOpsOfOtherDescriptions) {
  XTarget* t = RegisterTarget({"Test/FindTypeOps"});
  // A typedef that names itself must not recurse forever.
  const auto loop = ReflectionByteCodeValue::Named("test::Loop");
  RegisterReflectedTypedef(*t, "test::Loop", loop);
  EXPECT_EQ(FindTypeOps(loop.AsReflectionByteCode()), nullptr);
  const auto e = ReflectionByteCodeValue::Enum("test::EShape");
  // An enum has no ops until registered; once registered, its size (here 4) picks the signed
  // integer table of that width.
  EXPECT_EQ(FindTypeOps(e.AsReflectionByteCode()), nullptr);
  RegisterReflectedEnum(*t, {"test::EShape", {{"Round", 0}}, 4});
  // An int-sized enum gets 4-byte operations, never the 8-byte ones that would overrun it.
  EXPECT_EQ(FindTypeOps(e.AsReflectionByteCode()), &BuiltinTypeOps(EReflectionTag::kInt32));
  RegisterReflectedEnum(*t, {"test::EOdd", {{"A", 0}}, 3});
  const auto odd = ReflectionByteCodeValue::Enum("test::EOdd");
  // A size with no integer table of that width gives null rather than a wider table.
  EXPECT_EQ(FindTypeOps(odd.AsReflectionByteCode()), nullptr);
  const uint8_t damaged[] = {0x20, 0x05, 'a'};
  // Damaged description bytes give null instead of throwing.
  EXPECT_EQ(FindTypeOps(ReflectionByteCode(damaged, sizeof damaged)), nullptr);
  UnregisterTarget(t);
}

TEST(TypeOpsTest, ReferenceHooksAreInstalledByTheirOwner) {
  const auto pref = ReflectionByteCodeValue::Builtin(EReflectionTag::kPrefBase);
  const auto typed = ReflectionByteCodeValue::Pref("app::Node");
  // Reference descriptions have no table, and printing a reference throws, until the owner
  // installs the hooks.
  EXPECT_EQ(FindTypeOps(pref.AsReflectionByteCode()), nullptr);
  StringStream os;
  EXPECT_THROW(PrintPrefVariable(os, nullptr), NorvSystemException);

  const TypeOps& stand_in = TypeOpsFor<uint64_t>();
  SetReferenceTypeOps(&stand_in);
  SetPrefHooks([](xostream& o, const void*) { o << "ref"; }, nullptr, nullptr);
  // Once installed, both the untyped and the typed reference descriptions resolve to the installed
  // table.
  EXPECT_EQ(FindTypeOps(pref.AsReflectionByteCode()), &stand_in);
  EXPECT_EQ(FindTypeOps(typed.AsReflectionByteCode()), &stand_in);
  PrintPrefVariable(os, nullptr);
  EXPECT_EQ(os.str(), "ref");
  // Both settings are reset so that reference lookups are null again afterwards.
  SetReferenceTypeOps(nullptr);
  SetPrefHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(FindTypeOps(pref.AsReflectionByteCode()), nullptr);
}

}  // namespace
}  // namespace norv
