#include "zoObject/reflection_byte_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "zoUtils/archive.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

using V = ReflectionByteCodeValue;

VectorOfByte Stored(const V& v) {
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    v.Serialise(ar);
  }
  return bytes;
}

std::vector<V> Samples() {
  return {V::Builtin(EReflectionTag::kInt64),
          V::Builtin(EReflectionTag::kString),
          V::Builtin(EReflectionTag::kOid),
          V::Named("app::Money"),
          V::Enum("app::EColour"),
          V::VectorOf(V::Builtin(EReflectionTag::kString)),
          V::VectorOf(V::VectorOf(V::Named("app::Money"))),
          V::InterfacePtr("norv::IObject"),
          V::Pref("app::Node"),
          V::Builtin(EReflectionTag::kPrefBase)};
}

// A view is taken of a named value only: the view of a temporary would outlive its bytes
// (inline in the value for a short description).
template <class T, class = void>
struct CanView : std::false_type {};
template <class T>
struct CanView<T, std::void_t<decltype(std::declval<T>().AsReflectionByteCode())>>
    : std::true_type {};
static_assert(CanView<V&>::value && CanView<const V&>::value);
static_assert(!CanView<V>::value && !CanView<V&&>::value && !CanView<const V&&>::value);

TEST(ReflectionByteCodeTest, PrintsReadably) {
  const std::vector<xstring> expected = {"int64",
                                         "string",
                                         "OID",
                                         "app::Money",
                                         "enum app::EColour",
                                         "vector<string>",
                                         "vector<vector<app::Money>>",
                                         "ptr<norv::IObject>",
                                         "pref<app::Node>",
                                         "prefbase"};
  const std::vector<V> samples = Samples();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].ToString(), expected[i]);
    StringStream os;
    os << samples[i];
    EXPECT_EQ(os.str(), expected[i]);
  }
}

TEST(ReflectionByteCodeTest, ValueSemanticsAndTotalOrder) {
  std::vector<V> samples = Samples();
  V copy = samples[6];
  EXPECT_EQ(copy, samples[6]);
  V moved = std::move(copy);
  EXPECT_EQ(moved, samples[6]);
  EXPECT_EQ(V(moved.AsReflectionByteCode()), moved);
  // Exactly one of a<b, b<a, a==b for every pair; sorting is stable under it.
  for (const V& a : samples) {
    for (const V& b : samples) {
      EXPECT_EQ((a < b) + (b < a) + (a == b), 1) << a.ToString() << " / " << b.ToString();
    }
  }
  EXPECT_TRUE(V() < V::Builtin(EReflectionTag::kInt8));  // the empty description sorts first
  EXPECT_TRUE(V::Named("a") < V::Named("b"));
}

TEST(ReflectionByteCodeTest, StoredFormRoundTripsAndDamageThrows) {
  for (const V& v : Samples()) {
    const VectorOfByte bytes = Stored(v);
    V back;
    InputArchive in(bytes.data(), bytes.size());
    back.Deserialise(in);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(back, v);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      InputArchive truncated(bytes.data(), cut);
      V untouched = V::Named("keep");
      EXPECT_ANY_THROW(untouched.Deserialise(truncated)) << v.ToString() << " cut " << cut;
      EXPECT_EQ(untouched, V::Named("keep"));
    }
  }
  // Each damaged description (stored with a correct length) is refused.
  const std::vector<VectorOfByte> damaged = {
      {1, 0x00},              // unknown tag
      {2, 0x04, 0x04},        // a byte after the description
      {1, 0x22},              // vector without element
      {2, 0x20, 0x00},        // empty name
      {3, 0x20, 0x05, 'a'},   // name longer than the bytes
      {3, 0x20, 0x01, 0x01},  // non-printable name
      {2, 0x20, 0xF5},        // malformed name length
  };
  for (const VectorOfByte& d : damaged) {
    V v;
    InputArchive in(d.data(), d.size());
    EXPECT_THROW(v.Deserialise(in), BadReflectionByteCodeException);
    ReflectionByteCode view(d.data() + 1, d.size() - 1);
    EXPECT_FALSE(view.IsWellFormed());
    EXPECT_EQ(view.ToString(), "<bad type description>");
  }
  // Nesting beyond the limit is refused both when built and when read.
  V deep = V::Builtin(EReflectionTag::kInt8);
  for (int i = 0; i < kMaxReflectionNesting; ++i) deep = V::VectorOf(deep);
  EXPECT_THROW(V::VectorOf(deep), BadReflectionByteCodeException);
  VectorOfByte tooDeep(1 + kMaxReflectionNesting + 2, 0x22);
  tooDeep[0] = static_cast<uint8_t>(kMaxReflectionNesting + 2);
  tooDeep.back() = 0x01;
  V v;
  InputArchive in(tooDeep.data(), tooDeep.size());
  EXPECT_THROW(v.Deserialise(in), BadReflectionByteCodeException);
  // A stored length beyond the limit is refused before anything is read.
  const VectorOfByte huge = {0xE0, 0xFF, 0xFF, 0xFF};
  InputArchive in2(huge.data(), huge.size());
  EXPECT_THROW(v.Deserialise(in2), BadReflectionByteCodeException);
  EXPECT_THROW(V::Named(""), BadReflectionByteCodeException);
  EXPECT_THROW(V::Named("has space"), BadReflectionByteCodeException);
  EXPECT_THROW(V::Builtin(EReflectionTag::kVector), BadReflectionByteCodeException);
}

TEST(ReflectionByteCodeTest, AccessorsOfComposedDescriptions) {
  const V vec = V::VectorOf(V::Named("app::Money"));
  EXPECT_EQ(vec.AsReflectionByteCode().Tag(), EReflectionTag::kVector);
  const V money = V::Named("app::Money");
  EXPECT_EQ(vec.AsReflectionByteCode().Element(), money.AsReflectionByteCode());
  EXPECT_EQ(vec.AsReflectionByteCode().Element().Name(), "app::Money");
  EXPECT_THROW(vec.AsReflectionByteCode().Name(), BadReflectionByteCodeException);
}

}  // namespace
}  // namespace norv
