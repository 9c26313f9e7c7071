#pragma once
// B+ trees of integer, string and composite keys checked against std::map models.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "pspace/pspace_test_util.h"
#include "residency/prefbase_type_ops.h"
#include "zoObject/reflection_registry.h"
#include "zoObject/reflection_target.h"
#include "zoObject/type_ops_for.h"
#include "zoPersistStore/containers/btree.h"

namespace norv::test {

// An application value type: ordered by (a, b).
struct Point {
  std::int32_t a = 0;
  xstring b;
  friend bool operator==(const Point& x, const Point& y) { return x.a == y.a && x.b == y.b; }
  friend bool operator<(const Point& x, const Point& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  }
};
inline void Serialise(Archive& ar, const Point& p) {
  ar.WriteFixed64(static_cast<std::uint32_t>(p.a));
  detail::SerialiseValue(ar, p.b);
}
inline void Deserialise(InputArchive& ar, Point& p) {
  p.a = static_cast<std::int32_t>(ar.ReadFixed64());
  detail::DeserialiseValue(ar, p.b);
}
inline void Print(xostream& os, const Point& p) { os << "(" << p.a << "," << p.b << ")"; }

// A value ordered by `k` whose copies fail on demand: while Countdown() is n >= 0, the copy (or
// default construction) after n more throws std::runtime_error. Moves never throw. `text` owns
// heap memory for odd keys.
struct Fragile {
  static std::int64_t& Countdown() {
    static std::int64_t n = -1;
    return n;
  }
  static void MaybeRefuse() {
    if (Countdown() >= 0 && Countdown()-- == 0) throw std::runtime_error("copy refused");
  }
  Fragile() { MaybeRefuse(); }
  explicit Fragile(std::int64_t key)
      : k(key), text("f" + std::to_string(key) + (key % 2 != 0 ? "-too-long-for-inline" : "")) {}
  Fragile(const Fragile& o) : k(o.k), text(o.text) { MaybeRefuse(); }
  Fragile(Fragile&& o) noexcept = default;
  Fragile& operator=(const Fragile& o) {
    MaybeRefuse();
    k = o.k;
    text = o.text;
    return *this;
  }
  Fragile& operator=(Fragile&& o) noexcept = default;
  ~Fragile() = default;
  friend bool operator==(const Fragile& x, const Fragile& y) {
    return x.k == y.k && x.text == y.text;
  }
  friend bool operator<(const Fragile& x, const Fragile& y) { return x.k < y.k; }

  std::int64_t k = 0;
  xstring text;
};
inline void Serialise(Archive& ar, const Fragile& f) {
  ar.WriteFixed64(static_cast<std::uint64_t>(f.k));
  detail::SerialiseValue(ar, f.text);
}
inline void Deserialise(InputArchive& ar, Fragile& f) {
  f.k = static_cast<std::int64_t>(ar.ReadFixed64());
  detail::DeserialiseValue(ar, f.text);
}

// The description of each test type, registered on first use.
template <class T>
ReflectionByteCodeValue Describe();
template <>
inline ReflectionByteCodeValue Describe<std::int64_t>() {
  return ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
}
template <>
inline ReflectionByteCodeValue Describe<xstring>() {
  return ReflectionByteCodeValue::Builtin(EReflectionTag::kString);
}
template <>
inline ReflectionByteCodeValue Describe<Point>() {
  static const bool registered = [] {
    XTarget* t = RegisterTarget({"Test/BTree"});
    RegisterReflectedTypeOps(*t, ReflectionByteCodeValue::Named("test::Point"),
                             TypeOpsFor<Point>());
    return true;
  }();
  (void)registered;
  return ReflectionByteCodeValue::Named("test::Point");
}
template <>
inline ReflectionByteCodeValue Describe<Fragile>() {
  static const bool registered = [] {
    XTarget* t = RegisterTarget({"Test/BTree"});
    RegisterReflectedTypeOps(*t, ReflectionByteCodeValue::Named("test::Fragile"),
                             TypeOpsFor<Fragile>());
    return true;
  }();
  (void)registered;
  return ReflectionByteCodeValue::Named("test::Fragile");
}
// A persistent reference to any persistable object.
template <>
inline ReflectionByteCodeValue Describe<prefbase>() {
  static const bool registered = [] {
    XTarget* t = RegisterTarget({"Test/BTree"});
    RegisterReflectedTypeOps(*t, ReflectionByteCodeValue::Named("test::Ref"), PrefBaseTypeOps());
    return true;
  }();
  (void)registered;
  return ReflectionByteCodeValue::Named("test::Ref");
}

// Keys and payloads made from an integer, so that models and trees get the same values.
template <class T>
T Make(std::int64_t i);
template <>
inline std::int64_t Make<std::int64_t>(std::int64_t i) {
  return i;
}
template <>
inline xstring Make<xstring>(std::int64_t i) {
  // Long enough that some strings live on the heap, short ones inline.
  xstring s = "k" + std::to_string(i);
  if (i % 3 == 0) s += "-a-string-too-long-for-the-inline-buffer";
  return s;
}
template <>
inline Point Make<Point>(std::int64_t i) {
  return Point{static_cast<std::int32_t>(i % 97), "p" + std::to_string(i)};
}
template <>
inline Fragile Make<Fragile>(std::int64_t i) {
  return Fragile(i);
}

// A new tree of K -> P (a set when `set`) in the thread's current PSpace: persistent as the
// PSpace root `root` when `root` is given, else a transient collection root of the space.
template <class K, class P>
BPlusTree* NewTree(PSpace* ps, bool set, const char* root) {
  BPlusTree::RegisterClasses();
  const ReflectionByteCodeValue k = Describe<K>();
  const ReflectionByteCodeValue p = Describe<P>();
  const ReflectionByteCode pbc = p.AsReflectionByteCode();
  BPlusTree* t = BPlusTree::New(
      ps->GetCSpace(), BTreeTypeInfo::ForTypes(k.AsReflectionByteCode(), set ? nullptr : &pbc));
  if (root != nullptr) {
    ps->AddRoot(root, t->AsIPersistable());
  } else {
    AddGcRoot(ps->GetCSpace(), t->AsIObject());
  }
  return t;
}

template <class T>
const T& As(const void* v) {
  return *static_cast<const T*>(v);
}

// Checks the tree's invariants and its contents against the model, in both directions, and
// a few bound queries. For a set the model's values are ignored.
template <class K, class P>
void ExpectMatches(const BPlusTree& t, const std::map<K, P>& model, std::mt19937_64& rng,
                   std::int64_t keyRange) {
  ASSERT_NO_THROW(t.Validate());
  ASSERT_EQ(t.size(), static_cast<std::int64_t>(model.size()));
  auto m = model.begin();
  std::int64_t n = 0;
  for (BPlusTree::Iterator it = t.begin(); it.can_dereference(); it.next(), ++m, ++n) {
    ASSERT_NE(m, model.end());
    ASSERT_TRUE(As<K>(it.key()) == m->first) << "entry " << n;
    if (!t.IsSet()) {
      ASSERT_TRUE(As<P>(it.payload()) == m->second) << "entry " << n;
    }
  }
  ASSERT_EQ(m, model.end());
  ASSERT_TRUE(t.begin() != t.end() || model.empty());
  if (!model.empty()) {
    auto r = model.rbegin();
    BPlusTree::Iterator it = t.end();
    for (it.prev(); it.can_dereference(); it.prev(), ++r) {
      ASSERT_NE(r, model.rend());
      ASSERT_TRUE(As<K>(it.key()) == r->first);
    }
    ASSERT_EQ(r, model.rend());
    ASSERT_EQ(it.index(), -1);
  }
  for (int q = 0; q < 50; ++q) {
    const K key = Make<K>(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(keyRange)));
    const auto lb = model.lower_bound(key);
    const BPlusTree::Iterator tlb = t.lower_bound(&key);
    ASSERT_EQ(tlb.can_dereference(), lb != model.end());
    if (lb != model.end()) {
      ASSERT_TRUE(As<K>(tlb.key()) == lb->first);
    }
    const auto ub = model.upper_bound(key);
    const BPlusTree::Iterator tub = t.upper_bound(&key);
    ASSERT_EQ(tub.can_dereference(), ub != model.end());
    if (ub != model.end()) {
      ASSERT_TRUE(As<K>(tub.key()) == ub->first);
    }
    const auto f = model.find(key);
    ASSERT_EQ(t.count(&key), f != model.end() ? 1 : 0);
    if (f != model.end() && !t.IsSet()) {
      ASSERT_TRUE(As<P>(t.rFind(&key)) == f->second);
    }
    if (f == model.end()) {
      ASSERT_TRUE(t.find(&key) == t.end());
    }
  }
}

// `steps` random inserts (with and without replacing) and, with `erases`, erases by key and by
// iterator, applied to the tree and the model; checked every `checkEvery` steps.
template <class K, class P>
void RandomSteps(BPlusTree& t, std::map<K, P>& model, std::mt19937_64& rng, std::int64_t steps,
                 std::int64_t keyRange, bool erases, std::int64_t checkEvery) {
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::int64_t i = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(keyRange));
    const K key = Make<K>(i);
    const int op = static_cast<int>(rng() % 10);
    if (!erases || op < 6) {
      const P payload = Make<P>(i * 7 + s);
      const bool replace = op % 2 == 0;
      const bool isNew = model.find(key) == model.end();
      ASSERT_EQ(t.Insert(&key, &payload, replace), isNew);
      if (isNew || replace) model[key] = payload;
    } else if (op < 9) {
      ASSERT_EQ(t.erase(&key), model.erase(key));
    } else {
      const BPlusTree::Iterator it = t.lower_bound(&key);
      auto m = model.lower_bound(key);
      if (m == model.end()) continue;
      const BPlusTree::Iterator after = t.erase(it);
      m = model.erase(m);
      ASSERT_EQ(after.can_dereference(), m != model.end());
      if (m != model.end()) {
        ASSERT_TRUE(As<K>(after.key()) == m->first);
      }
    }
    if ((s + 1) % checkEvery == 0) {
      ExpectMatches(t, model, rng, keyRange);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace norv::test
