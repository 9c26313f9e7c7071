/*
 * Builds a TypeOps table of type-erased function pointers for a value type T, so that code holding
 * only untyped storage can construct, copy, compare, search, serialise, visit and print T values.
 * Detection traits find which of T's operations exist, and the Can* predicates combine them,
 * following vectors down to their element type. The *Value templates pick an implementation for
 * each kind of type. TypeOpsImpl<T> wraps them in static functions that take void pointers, a
 * stride and a count. Make installs only the operations T supports, leaving the rest null, and
 * TypeOpsFor caches the result in a function-local static.
 */
#pragma once
// TypeOpsFor<T>(): the TypeOps of a value type T, built from T's own operations:
//   - construction, copy, assignment and destruction: T's (T must be default constructible and
//     copyable); relocation: T's move construction, then destruction of the source, when neither
//     throws (null otherwise);
//   - Equal and Less: T's == and < (null when T has none; the searches need Less, FindLast
//     also ==);
//   - serialisation: built-ins (integers and double fixed-width little-endian, bool one byte 0
//     or 1, xstring as a variable-length length then the bytes), xvector<U> (a variable-length
//     count then the elements), otherwise `Serialise(Archive&, const T&)` and
//     `Deserialise(InputArchive&, T&)` found by argument-dependent lookup (null when absent);
//   - VisitPrefs(IPrefVisitor&, const T&) and VisitObjects(IObjectVisitor&, const T&) found by
//     argument-dependent lookup, null when absent (xvector<U> forwards to U's);
//   - printing: built-ins, xstring (quoted), xvector<U> ("[a, b]"), otherwise
//     `Print(xostream&, const T&)` by argument-dependent lookup, otherwise `os << v`, otherwise
//     null.
// TypeOpsTraits<T> (below) takes precedence over argument-dependent lookup for each operation it
// declares. Each call site's library has its own copy of the returned object; it lives for the
// process.

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zoObject/type_ops.h"
#include "zoUtils/archive.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/variable_length.h"
#include "zoUtils/xostream.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

// Only references to the visitors appear below, so these declarations are enough; the traits name
// them only inside std::declval.
class IObjectVisitor;
class IPrefVisitor;

// Specialise to give T's operations without adding functions to T's namespace. Every static
// member is optional:
//   static void Serialise(Archive&, const T&);     static void Deserialise(InputArchive&, T&);
//   static void VisitPrefs(IPrefVisitor&, const T&);
//   static void VisitObjects(IObjectVisitor&, const T&);
//   static void Print(xostream&, const T&);
template <class T>
struct TypeOpsTraits {};

namespace detail {

// Both Serialise and Deserialise must be declared in the traits for this to hold; declaring just
// one falls back to argument-dependent lookup for the pair.
template <class T, class = void>
struct HasTraitsSerialise : std::false_type {};
template <class T>
struct HasTraitsSerialise<T, std::void_t<decltype(TypeOpsTraits<T>::Serialise(
                                             std::declval<Archive&>(), std::declval<const T&>())),
                                         decltype(TypeOpsTraits<T>::Deserialise(
                                             std::declval<InputArchive&>(), std::declval<T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasTraitsVisitPrefs : std::false_type {};
template <class T>
struct HasTraitsVisitPrefs<T, std::void_t<decltype(TypeOpsTraits<T>::VisitPrefs(
                                  std::declval<IPrefVisitor&>(), std::declval<const T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasTraitsVisitObjects : std::false_type {};
template <class T>
struct HasTraitsVisitObjects<T, std::void_t<decltype(TypeOpsTraits<T>::VisitObjects(
                                    std::declval<IObjectVisitor&>(), std::declval<const T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasTraitsPrint : std::false_type {};
template <class T>
struct HasTraitsPrint<T, std::void_t<decltype(TypeOpsTraits<T>::Print(std::declval<xostream&>(),
                                                                      std::declval<const T&>()))>>
    : std::true_type {};

// Matches any std::vector specialisation, whatever its allocator, so nested vectors are recognised
// at each level.
template <class T>
struct IsXVector : std::false_type {};
template <class U, class A>
struct IsXVector<std::vector<U, A>> : std::true_type {};

// The result of == must convert to bool through an explicit cast; an operator returning something
// else gives false, and Equal stays null.
template <class T, class = void>
struct HasEq : std::false_type {};
template <class T>
struct HasEq<T, std::void_t<decltype(bool(std::declval<const T&>() == std::declval<const T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasLt : std::false_type {};
template <class T>
struct HasLt<T, std::void_t<decltype(bool(std::declval<const T&>() < std::declval<const T&>()))>>
    : std::true_type {};
// Both unqualified calls must resolve; a type with only Serialise counts as not serialisable.
template <class T, class = void>
struct HasAdlSerialise : std::false_type {};
template <class T>
struct HasAdlSerialise<
    T, std::void_t<decltype(Serialise(std::declval<Archive&>(), std::declval<const T&>())),
                   decltype(Deserialise(std::declval<InputArchive&>(), std::declval<T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasAdlPrint : std::false_type {};
template <class T>
struct HasAdlPrint<
    T, std::void_t<decltype(Print(std::declval<xostream&>(), std::declval<const T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasStreamOut : std::false_type {};
template <class T>
struct HasStreamOut<T, std::void_t<decltype(std::declval<xostream&>() << std::declval<const T&>())>>
    : std::true_type {};
template <class T, class = void>
struct HasAdlVisitPrefs : std::false_type {};
template <class T>
struct HasAdlVisitPrefs<
    T, std::void_t<decltype(VisitPrefs(std::declval<IPrefVisitor&>(), std::declval<const T&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasAdlVisitObjects : std::false_type {};
template <class T>
struct HasAdlVisitObjects<T, std::void_t<decltype(VisitObjects(std::declval<IObjectVisitor&>(),
                                                               std::declval<const T&>()))>>
    : std::true_type {};

// Recurses through vectors to the innermost element type: xvector<xvector<int>> is serialisable
// because int is, while a vector of a type with no serialisation yields false and leaves every
// serialise pointer null. Every arithmetic type counts, including char and float.
template <class T>
constexpr bool CanSerialise() {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, xstring>) {
    return true;
  } else if constexpr (IsXVector<T>::value) {
    return CanSerialise<typename T::value_type>();
  } else {
    return HasTraitsSerialise<T>::value || HasAdlSerialise<T>::value;
  }
}
template <class T>
constexpr bool CanPrint() {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, xstring>) {
    return true;
  } else if constexpr (IsXVector<T>::value) {
    return CanPrint<typename T::value_type>();
  } else {
    return HasTraitsPrint<T>::value || HasAdlPrint<T>::value || HasStreamOut<T>::value;
  }
}
// Built-ins and xstring have no case here, so they get visitor operations only from traits or
// argument-dependent lookup.
template <class T>
constexpr bool CanVisitPrefs() {
  if constexpr (IsXVector<T>::value) {
    return CanVisitPrefs<typename T::value_type>();
  } else {
    return HasTraitsVisitPrefs<T>::value || HasAdlVisitPrefs<T>::value;
  }
}
template <class T>
constexpr bool CanVisitObjects() {
  if constexpr (IsXVector<T>::value) {
    return CanVisitObjects<typename T::value_type>();
  } else {
    return HasTraitsVisitObjects<T>::value || HasAdlVisitObjects<T>::value;
  }
}

// Reserves the maximum encoded width, encodes into it, then advances by the bytes actually
// written. Sizes above 0xFFFFFFFF throw before anything is written.
inline void WriteVarUint32(Archive& ar, std::size_t n) {
  if (n > 0xFFFFFFFFu) throw NorvSystemException("Value too long to serialise");
  std::uint8_t* p = ar.Reserve(kMaxVariableLengthUint32Bytes);
  ar.Advance(static_cast<std::size_t>(
      SerialiseVariableLengthUint32(p, static_cast<std::uint32_t>(n)) - p));
}

// bool is tested before the arithmetic case, because it is arithmetic too; its byte is written as
// exactly 0 or 1.
template <class T>
void SerialiseValue(Archive& ar, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    ar.WriteByte(v ? 1 : 0);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // The memcpy copies the host's native bytes, so the build is refused on a host where those
    // would not be little-endian.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored values are little-endian");
    std::memcpy(ar.Reserve(sizeof(T)), &v, sizeof(T));
    ar.Advance(sizeof(T));
  } else if constexpr (std::is_same_v<T, xstring>) {
    // A length prefix, then the raw bytes: "abc" becomes the encoded 3 followed by the three
    // characters.
    WriteVarUint32(ar, v.size());
    ar.WriteBytes(v.data(), v.size());
  } else if constexpr (IsXVector<T>::value) {
    WriteVarUint32(ar, v.size());
    for (const auto& e : v) SerialiseValue(ar, e);
  } else if constexpr (HasTraitsSerialise<T>::value) {
    TypeOpsTraits<T>::Serialise(ar, v);
  } else {
    Serialise(ar, v);
  }
}

// Mirrors SerialiseValue case by case; the two must stay in the same order and format or stored
// data no longer reads back.
template <class T>
void DeserialiseValue(InputArchive& ar, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t b = ar.ReadByte();
    // Any stored byte other than 0 or 1 is rejected rather than read as true.
    if (b > 1) throw NorvSystemException("Stored bool is neither 0 nor 1");
    v = b == 1;
  } else if constexpr (std::is_arithmetic_v<T>) {
    ar.ReadBytes(&v, sizeof(T));
  } else if constexpr (std::is_same_v<T, xstring>) {
    const std::uint32_t n = ar.ReadVarUint32();
    // The bytes are copied in place from the pointer Require returns and only then consumed with
    // Skip.
    const std::uint8_t* p = ar.Require(n);
    v.assign(reinterpret_cast<const char*>(p), n);
    ar.Skip(n);
  } else if constexpr (IsXVector<T>::value) {
    const std::uint32_t n = ar.ReadVarUint32();
    v.clear();
    // A damaged count cannot make us allocate more than the input could hold.
    v.reserve(n < ar.Remaining() ? n : ar.Remaining());
    for (std::uint32_t i = 0; i < n; ++i) {
      // Each element is default constructed in the vector and then filled in place, so the element
      // type must be default constructible.
      v.emplace_back();
      DeserialiseValue(ar, v.back());
    }
  } else if constexpr (HasTraitsSerialise<T>::value) {
    TypeOpsTraits<T>::Deserialise(ar, v);
  } else {
    Deserialise(ar, v);
  }
}

// Integers are widened to 64 bits so that put needs only one signed and one unsigned overload;
// char types therefore print as numbers, not characters.
template <class T>
void PrintValue(xostream& os, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    os << v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    os.put(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    os.put(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    os.put(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, xstring>) {
    // The contents are written between quotes unchanged: a b prints as "a b".
    os << '"' << v << '"';
  } else if constexpr (IsXVector<T>::value) {
    // Elements are separated by a comma and a space: a vector of 1 and 2 prints as [1, 2], an
    // empty one as [].
    os << '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) os << ", ";
      PrintValue(os, v[i]);
    }
    os << ']';
  } else if constexpr (HasTraitsPrint<T>::value) {
    TypeOpsTraits<T>::Print(os, v);
  } else if constexpr (HasAdlPrint<T>::value) {
    Print(os, v);
  } else {
    os << v;
  }
}

// Instantiated only when CanVisitPrefs<T> holds, so the final unqualified call always resolves; a
// vector visits each element in order.
template <class T>
void VisitPrefsValue(IPrefVisitor& visitor, const T& v) {
  if constexpr (IsXVector<T>::value) {
    for (const auto& e : v) VisitPrefsValue(visitor, e);
  } else if constexpr (HasTraitsVisitPrefs<T>::value) {
    TypeOpsTraits<T>::VisitPrefs(visitor, v);
  } else {
    VisitPrefs(visitor, v);
  }
}
template <class T>
void VisitObjectsValue(IObjectVisitor& visitor, const T& v) {
  if constexpr (IsXVector<T>::value) {
    for (const auto& e : v) VisitObjectsValue(visitor, e);
  } else if constexpr (HasTraitsVisitObjects<T>::value) {
    TypeOpsTraits<T>::VisitObjects(visitor, v);
  } else {
    VisitObjects(visitor, v);
  }
}

// The array functions address element i at first + i * stride bytes, so the elements need not be
// adjacent; the stride may exceed sizeof(T).
template <class T>
struct TypeOpsImpl {
  // With a stride of 16, element 3 is read 48 bytes after first.
  static const T& At(const void* first, std::size_t stride, std::size_t i) {
    return *reinterpret_cast<const T*>(static_cast<const char*>(first) + i * stride);
  }
  static T& MutAt(void* first, std::size_t stride, std::size_t i) {
    return *reinterpret_cast<T*>(static_cast<char*>(first) + i * stride);
  }
  // The storage must be uninitialised and sized and aligned as the table's size and alignment say.
  static void Construct(void* v) { ::new (v) T(); }
  static void CopyConstruct(void* v, const void* from) {
    ::new (v) T(*static_cast<const T*>(from));
  }
  static void Assign(void* v, const void* from) {
    *static_cast<T*>(v) = *static_cast<const T*>(from);
  }
  static void Destruct(void* v) { static_cast<T*>(v)->~T(); }
  // Leaves the source destroyed, so the caller must treat it as raw storage afterwards; Make
  // installs this only when neither the move nor the destructor can throw.
  static void Relocate(void* to, void* from) noexcept {
    T& source = *static_cast<T*>(from);
    ::new (to) T(std::move(source));
    source.~T();
  }
  // When a constructor throws, the elements built so far are destroyed in reverse order before
  // rethrowing: with n = 5 and a failure at index 3, indices 2, 1 and 0 are destroyed, and the
  // storage is left raw.
  static void ConstructArray(void* first, std::size_t stride, std::size_t n) {
    std::size_t i = 0;
    try {
      for (; i < n; ++i) ::new (&MutAt(first, stride, i)) T();
    } catch (...) {
      while (i > 0) MutAt(first, stride, --i).~T();
      throw;
    }
  }
  static void CopyConstructArray(void* to, std::size_t toStride, const void* from,
                                 std::size_t fromStride, std::size_t n) {
    std::size_t i = 0;
    try {
      for (; i < n; ++i) ::new (&MutAt(to, toStride, i)) T(At(from, fromStride, i));
    } catch (...) {
      while (i > 0) MutAt(to, toStride, --i).~T();
      throw;
    }
  }
  // Assignment has no rollback: if one element throws, those before it keep their new values.
  static void AssignArray(void* to, std::size_t toStride, const void* from, std::size_t fromStride,
                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) MutAt(to, toStride, i) = At(from, fromStride, i);
  }
  static void DestructArray(void* first, std::size_t stride, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) MutAt(first, stride, i).~T();
  }
  static bool Equal(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
  static bool Less(const void* a, const void* b) {
    return *static_cast<const T*>(a) < *static_cast<const T*>(b);
  }
  // Returns the first index whose element is not less than the key, with the range sorted by <.
  // For [1, 3, 3, 5] and key 3 it returns 1; for key 6 it returns n.
  static std::int64_t LowerBound(const void* first, std::size_t stride, std::size_t n,
                                 const void* key) {
    const T& k = *static_cast<const T*>(key);
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      // Halving the difference keeps lo + hi from overflowing.
      const std::size_t mid = lo + (hi - lo) / 2;
      if (At(first, stride, mid) < k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return static_cast<std::int64_t>(lo);
  }
  // Returns the first index whose element is greater than the key: 3 for [1, 3, 3, 5] and key 3, 0
  // for key 0.
  static std::int64_t UpperBound(const void* first, std::size_t stride, std::size_t n,
                                 const void* key) {
    const T& k = *static_cast<const T*>(key);
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (k < At(first, stride, mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return static_cast<std::int64_t>(lo);
  }
  // The last index whose element is not greater than the key, or -1 when every element is greater:
  // 2 for key 3 in [1, 3, 3, 5], -1 for key 0.
  static std::int64_t ReverseLowerBound(const void* first, std::size_t stride, std::size_t n,
                                        const void* key) {
    return UpperBound(first, stride, n, key) - 1;
  }
  // The last index holding a value equal to the key, or -1. For key 3 in [1, 3, 3, 5] the upper
  // bound is 3, so index 2 is checked and returned; for key 4 index 2 holds 3, and the result is
  // -1.
  static std::int64_t FindLast(const void* first, std::size_t stride, std::size_t n,
                               const void* key) {
    const std::int64_t i = UpperBound(first, stride, n, key) - 1;
    if constexpr (HasEq<T>::value) {
      return i >= 0 && At(first, stride, static_cast<std::size_t>(i)) == *static_cast<const T*>(key)
                 ? i
                 : -1;
    } else {
      // Element i is already known not to be greater than the key, so if it is not less either,
      // the two are equivalent under <.
      return i >= 0 &&
                     !(At(first, stride, static_cast<std::size_t>(i)) < *static_cast<const T*>(key))
                 ? i
                 : -1;
    }
  }
  static void SerialiseVariable(Archive& ar, const void* v) {
    SerialiseValue(ar, *static_cast<const T*>(v));
  }
  static void DeserialiseVariable(InputArchive& ar, void* v) {
    DeserialiseValue(ar, *static_cast<T*>(v));
  }
  // No count is written, so the reader must be given the same n to read the elements back.
  static void SerialiseArray(Archive& ar, const void* first, std::size_t stride, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) SerialiseValue(ar, At(first, stride, i));
  }
  static void DeserialiseArray(InputArchive& ar, void* first, std::size_t stride, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) DeserialiseValue(ar, MutAt(first, stride, i));
  }
  static void VisitObjectsInVariable(IObjectVisitor& visitor, const void* v) {
    VisitObjectsValue(visitor, *static_cast<const T*>(v));
  }
  static void VisitObjectsInArray(IObjectVisitor& visitor, const void* first, std::size_t stride,
                                  std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) VisitObjectsValue(visitor, At(first, stride, i));
  }
  static void VisitPrefsInVariable(IPrefVisitor& visitor, const void* v) {
    VisitPrefsValue(visitor, *static_cast<const T*>(v));
  }
  static void VisitPrefsInArray(IPrefVisitor& visitor, const void* first, std::size_t stride,
                                std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) VisitPrefsValue(visitor, At(first, stride, i));
  }
  static void PrintVariable(xostream& os, const void* v) {
    PrintValue(os, *static_cast<const T*>(v));
  }

  // The lifetime operations are always set; every other operation is set only when T supports it,
  // and a null pointer tells callers that the operation is unavailable.
  static TypeOps Make() {
    TypeOps ops;
    ops.size = sizeof(T);
    ops.alignment = alignof(T);
    ops.ConstructVariable = &Construct;
    ops.CopyConstructVariable = &CopyConstruct;
    ops.AssignVariable = &Assign;
    ops.DestructVariable = &Destruct;
    if constexpr (std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>) {
      ops.RelocateVariable = &Relocate;
    }
    ops.ConstructArray = &ConstructArray;
    ops.CopyConstructArray = &CopyConstructArray;
    ops.AssignArray = &AssignArray;
    ops.DestructArray = &DestructArray;
    // The search functions are tied to <, so a type with only == gets Equal and nothing to search
    // with.
    if constexpr (HasEq<T>::value) ops.Equal = &Equal;
    if constexpr (HasLt<T>::value) {
      ops.Less = &Less;
      ops.LowerBound = &LowerBound;
      ops.UpperBound = &UpperBound;
      ops.ReverseLowerBound = &ReverseLowerBound;
      ops.FindLast = &FindLast;
    }
    if constexpr (CanSerialise<T>()) {
      ops.SerialiseVariable = &SerialiseVariable;
      ops.DeserialiseVariable = &DeserialiseVariable;
      ops.SerialiseArray = &SerialiseArray;
      ops.DeserialiseArray = &DeserialiseArray;
    }
    if constexpr (CanVisitObjects<T>()) {
      ops.VisitObjectsInVariable = &VisitObjectsInVariable;
      ops.VisitObjectsInArray = &VisitObjectsInArray;
    }
    if constexpr (CanVisitPrefs<T>()) {
      ops.VisitPrefsInVariable = &VisitPrefsInVariable;
      ops.VisitPrefsInArray = &VisitPrefsInArray;
    }
    if constexpr (CanPrint<T>()) ops.PrintVariable = &PrintVariable;
    return ops;
  }
};

}  // namespace detail

// The static is built on the first call, and C++ makes that initialisation happen once even when
// several threads make the first call together; each later call returns the same object.
template <class T>
const TypeOps& TypeOpsFor() {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_constructible_v<T>,
                "TypeOpsFor<T> needs a default constructible, copyable T");
  static const TypeOps ops = detail::TypeOpsImpl<T>::Make();
  return ops;
}

}  // namespace norv
