#pragma once
// Declared fields: a class names its data members once and gets their stored form, their
// reference visits and their reflection from that one declaration.
//
//   class Customer : public norv::PersistableObject<Customer> {
//     NORV_REFLECTED_CLASS(Customer, "app::Customer")
//     NORV_FIELDS(name, balance, next)
//     NORV_FIELD_ALIASES((balance, credit))  // optional: `balance` was once called `credit`
//
//     xstring name;
//     int64_t balance = 0;
//     cref<Customer> next;
//   };
//
// The object mixins (object_mixin.h) then use, for every function the class does not write
// itself: SerialiseFields/DeserialiseFields, VisitPrefFields, VisitObjectFields, and register
// the fields with the class (PrintInstance shows them by name), with the schema of its records
// (RecordSchemaOf, ReflectedClassInfo::recordSchema), which a store keeps so that the records
// read without the class (record_schema.h). A plain value type (a field of another declared
// class, no mixin) declares its fields the same way.
//
// Field types (each becomes one wire type, below):
//   integers, float, double, bool  fixed-width little-endian, bool one byte (as TypeOpsFor)
//   enums                          their underlying integer
//   xstring                        variable-length length, then the bytes (as TypeOpsFor)
//   xvector<E>, std::set<E, L>     variable-length count, then the elements
//   persistent references          the reference's own stored form. A type is a reference
//                                  when its library gives it the four operators that
//                                  prefbase.h gives prefbase and everything derived from it:
//                                  Archive << r, InputArchive >> r, IPrefVisitor << r,
//                                  IObjectVisitor << r
//   declared value types           a nested record (below)
//   other value types with a Serialise/Deserialise that TypeOpsFor finds (TypeOpsTraits or
//                                  argument-dependent lookup): opaque, length-prefixed
//
// Stored form of an object of a declared class (never used for classes that write their own
// Serialise and Deserialise, whose bytes are theirs):
//
//   object record := kDeclaredRecordFormat body
//   body          := count:var32 field*count
//   field         := key:fixed32 wire value
//   key           := FieldKey(name): FNV-1a 32 of the field's name
//   wire          := one of EFieldWire's one-byte codes
//                  | kEnum int-code | kVector wire | kSet wire
//   value         := as listed above; kRecord: a body; kOpaque: length:var32 bytes
//
// Invariants:
//   1. Every wire is a complete description of how to skip its value, so a reader skips a
//      field it does not declare (a removed field) without knowing its C++ type. Skipping a
//      reference needs the reference hooks (type_ops.h) installed.
//   2. A reader matches stored fields by key, then by alias keys; a declared field the record
//      lacks (an added field) keeps what the default constructor gave it. Fields may come in any
//      order; the writer writes them in declaration order.
//   3. A stored field whose wire differs from the declared one throws
//      DeclaredFieldTypeException naming the class, the field, the stored and declared types.
//   4. Keys of a class's fields and aliases are distinct (checked at compile time).
// On disk: never renumber a wire code, never change FieldKey.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zoObject/iobject.h"
#include "zoObject/reflected_class.h"
#include "zoObject/type_ops.h"
#include "zoObject/type_ops_for.h"
#include "zoUtils/archive.h"
#include "zoUtils/export.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/xostream.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

// The first byte of an object record of a declared class.
constexpr std::uint8_t kDeclaredRecordFormat = 1;

// Wire types. Integer, double, bool and string codes equal the reflection tags of the same
// built-ins. On disk.
enum class EFieldWire : std::uint8_t {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUint8 = 5,
  kUint16 = 6,
  kUint32 = 7,
  kUint64 = 8,
  kDouble = 9,
  kBool = 10,
  kString = 11,
  kFloat = 14,
  kReference = 15,
  kEnum = 16,  // followed by the code of its underlying integer
  kVector = 0x22,
  kSet = 0x25,
  kRecord = 0x26,
  kOpaque = 0x27,
};

// A stored field whose type differs from the declared one: "Field <class>.<field> is stored as
// <stored> but declared as <declared>".
class NORV_API DeclaredFieldTypeException : public NorvSystemException {
 public:
  DeclaredFieldTypeException(xstring className, xstring field, xstring stored, xstring declared);
  ~DeclaredFieldTypeException() override;
  const xstring& GetClassName() const { return className_; }
  const xstring& GetField() const { return field_; }
  const xstring& GetStoredType() const { return stored_; }
  const xstring& GetDeclaredType() const { return declared_; }

 private:
  xstring className_;
  xstring field_;
  xstring stored_;
  xstring declared_;
};

// The key of a field name: FNV-1a 32 of its bytes.
constexpr std::uint32_t FieldKey(const char* name) {
  std::uint32_t h = 2166136261u;
  for (; *name != '\0'; ++name) {
    h ^= static_cast<std::uint8_t>(*name);
    h *= 16777619u;
  }
  return h;
}

namespace detail {

constexpr std::size_t kMaxFieldWireSize = 12;

// A wire type as bytes (a compile-time value).
struct FieldWire {
  std::uint8_t size = 0;
  std::uint8_t bytes[kMaxFieldWireSize] = {};
};

}  // namespace detail

// ---- Stored schemas: what a reader without the class needs to read its records

struct RecordSchema;

// One field of a stored schema.
struct FieldSchema {
  enum Flags : std::uint8_t {
    kHoldsReferences = 1,   // the value holds persistent references (a reference, a container
                            // of them, a record or opaque value with some)
    kOpaqueReferences = 2,  // some of them lie inside opaque values, which only the class reads
    kOldName = 4,           // an old name of a declared field (NORV_FIELD_ALIASES): records
                            // written before the rename store the field under it
    kAllFlags = 7,
  };
  xstring name;
  std::uint32_t key = 0;  // FieldKey(name)
  detail::FieldWire wire;
  std::uint8_t flags = 0;
  // The fields of the declared value type when the wire's innermost type is kRecord (a record,
  // or a vector or set of records); null otherwise.
  std::shared_ptr<const RecordSchema> record;
};

// The fields of a declared class or value type as its records store them: the declared fields
// in declaration order, then one entry per alias. Keys are distinct.
struct RecordSchema {
  xvector<FieldSchema> fields;
  // The field stored under `key`, or null.
  NORV_API const FieldSchema* Find(std::uint32_t key) const;
};

namespace detail {

template <class C, class F>
struct DeclaredField {
  using Type = F;
  const char* name;
  std::uint32_t key;
  F C::*member;
};
template <class C, class F>
constexpr DeclaredField<C, F> DeclareField(const char* name, F C::*member) {
  return DeclaredField<C, F>{name, FieldKey(name), member};
}

struct FieldAlias {
  const char* field;    // the declared field
  const char* oldName;  // a name records may store it under
};

// Where a field lies, for messages: "app::Customer.address.zip".
struct FieldPath {
  const char* className;  // the outermost class (set at the root)
  const FieldPath* parent;
  const char* field;  // null at the root
};
NORV_API xstring FieldPathText(const FieldPath& path);

// ---- Traits

template <class T, class = void>
struct HasDeclaredFields : std::false_type {};
template <class T>
struct HasDeclaredFields<T, std::void_t<decltype(T::template NorvDeclaredFields<T>())>>
    : std::true_type {};
template <class T, class = void>
struct HasFieldAliases : std::false_type {};
template <class T>
struct HasFieldAliases<T, std::void_t<decltype(T::NorvFieldAliases())>> : std::true_type {};

template <class T, class = void>
struct IsPersistentRef : std::false_type {};
template <class T>
struct IsPersistentRef<
    T, std::void_t<decltype(std::declval<Archive&>() << std::declval<const T&>()),
                   decltype(std::declval<InputArchive&>() >> std::declval<T&>()),
                   decltype(std::declval<IPrefVisitor&>() << std::declval<const T&>()),
                   decltype(std::declval<IObjectVisitor&>() << std::declval<const T&>())>>
    : std::true_type {};

template <class T>
struct IsStdSet : std::false_type {};
template <class E, class L, class A>
struct IsStdSet<std::set<E, L, A>> : std::true_type {};

template <class T>
constexpr bool IsPlainValue() {
  return std::is_arithmetic_v<T> || std::is_same_v<T, xstring>;
}

template <class T>
using DeclaredFieldsOf = decltype(T::template NorvDeclaredFields<T>());
template <class T>
constexpr std::size_t DeclaredFieldCount() {
  return std::tuple_size_v<DeclaredFieldsOf<T>>;
}

// ---- Wire types

template <class T>
constexpr std::uint8_t ArithmeticWire() {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<std::uint8_t>(EFieldWire::kBool);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a stored float is 32 or 64 bits");
    return static_cast<std::uint8_t>(sizeof(T) == 4 ? EFieldWire::kFloat : EFieldWire::kDouble);
  } else {
    constexpr std::uint8_t log = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return static_cast<std::uint8_t>((std::is_signed_v<T> ? 1 : 5) + log);
  }
}

constexpr FieldWire Prefixed(std::uint8_t code, const FieldWire& inner) {
  FieldWire w;
  w.size = static_cast<std::uint8_t>(inner.size + 1);
  w.bytes[0] = code;
  for (std::size_t i = 0; i < inner.size; ++i) w.bytes[i + 1] = inner.bytes[i];
  return w;
}
constexpr FieldWire OneByte(EFieldWire code) {
  FieldWire w;
  w.size = 1;
  w.bytes[0] = static_cast<std::uint8_t>(code);
  return w;
}

template <class T>
constexpr FieldWire WireOf() {
  if constexpr (IsPersistentRef<T>::value) {
    return OneByte(EFieldWire::kReference);
  } else if constexpr (HasDeclaredFields<T>::value) {
    return OneByte(EFieldWire::kRecord);
  } else if constexpr (std::is_enum_v<T>) {
    FieldWire w;
    w.size = 2;
    w.bytes[0] = static_cast<std::uint8_t>(EFieldWire::kEnum);
    w.bytes[1] = ArithmeticWire<std::underlying_type_t<T>>();
    return w;
  } else if constexpr (std::is_arithmetic_v<T>) {
    FieldWire w;
    w.size = 1;
    w.bytes[0] = ArithmeticWire<T>();
    return w;
  } else if constexpr (std::is_same_v<T, xstring>) {
    return OneByte(EFieldWire::kString);
  } else if constexpr (IsXVector<T>::value) {
    static_assert(WireOf<typename T::value_type>().size < kMaxFieldWireSize,
                  "field type nested too deep");
    return Prefixed(static_cast<std::uint8_t>(EFieldWire::kVector),
                    WireOf<typename T::value_type>());
  } else if constexpr (IsStdSet<T>::value) {
    static_assert(WireOf<typename T::value_type>().size < kMaxFieldWireSize,
                  "field type nested too deep");
    return Prefixed(static_cast<std::uint8_t>(EFieldWire::kSet), WireOf<typename T::value_type>());
  } else {
    static_assert(CanSerialise<T>(),
                  "a declared field's type needs a stored form: a built-in, an enum, xstring, "
                  "xvector, std::set, a persistent reference, a declared value type, or a "
                  "Serialise/Deserialise that TypeOpsFor finds");
    return OneByte(EFieldWire::kOpaque);
  }
}
template <class T>
struct WireConstant {
  static constexpr FieldWire value = WireOf<T>();
};

// Readable text of a wire: "int32", "vector<string>", "enum<uint8>", "reference", "record".
NORV_API xstring FieldWireText(const std::uint8_t* wire, std::size_t size);
// Reads a stored wire (throws NorvSystemException when malformed).
NORV_API FieldWire ReadFieldWire(InputArchive& ar);
// Skips one stored value of the wire (invariant 1).
NORV_API void SkipFieldValue(InputArchive& ar, const FieldWire& wire);
// Skips a stored body.
NORV_API void SkipFieldBody(InputArchive& ar);
// Throws DeclaredFieldTypeException for the stored `wire` of a field declared as `declared`.
[[noreturn]] NORV_API void ThrowFieldType(const FieldPath& path, const FieldWire& stored,
                                          const FieldWire& declared);
// Throws NorvSystemException: the record does not start with kDeclaredRecordFormat.
[[noreturn]] NORV_API void ThrowRecordFormat(const char* className, std::uint8_t format);
// Throws NorvSystemException: an opaque value did not read its stored length exactly.
[[noreturn]] NORV_API void ThrowOpaqueLength(const FieldPath& path);
// Writes an opaque value: its bytes, written by `write` into a scratch archive, with their
// length in front.
NORV_API void WriteOpaque(Archive& ar, void (*write)(Archive&, const void*), const void* v);

// ---- Keys of a class

template <class T, std::size_t... I>
constexpr std::array<std::uint32_t, sizeof...(I)> FieldKeys(std::index_sequence<I...>) {
  constexpr auto fields = T::template NorvDeclaredFields<T>();
  return {std::get<I>(fields).key...};
}
template <class T, std::size_t... I>
constexpr std::array<const char*, sizeof...(I)> FieldNames(std::index_sequence<I...>) {
  constexpr auto fields = T::template NorvDeclaredFields<T>();
  return {std::get<I>(fields).name...};
}
template <class T>
struct FieldTable {
  static constexpr std::size_t kCount = DeclaredFieldCount<T>();
  static constexpr std::array<std::uint32_t, kCount> kKeys =
      FieldKeys<T>(std::make_index_sequence<kCount>());
  static constexpr std::array<const char*, kCount> kNames =
      FieldNames<T>(std::make_index_sequence<kCount>());
};

constexpr bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The index of the declared field named `name`, or the field count.
template <class T>
constexpr std::size_t FieldIndexOf(const char* name) {
  constexpr auto& names = FieldTable<T>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (SameName(names[i], name)) return i;
  }
  return names.size();
}

struct AliasEntry {
  std::uint32_t key = 0;    // FieldKey of the old name
  std::size_t index = 0;    // of the declared field
};

// Alias keys mapped to field indexes; empty without aliases.
template <class T>
constexpr auto AliasTable() {
  if constexpr (HasFieldAliases<T>::value) {
    constexpr auto aliases = T::NorvFieldAliases();
    std::array<AliasEntry, aliases.size()> table{};
    for (std::size_t i = 0; i < aliases.size(); ++i) {
      table[i] = AliasEntry{FieldKey(aliases[i].oldName), FieldIndexOf<T>(aliases[i].field)};
    }
    return table;
  } else {
    return std::array<AliasEntry, 0>{};
  }
}
template <class T>
struct AliasConstant {
  static constexpr auto value = AliasTable<T>();
};

// Invariant 4, and every alias names a declared field.
template <class T>
constexpr bool KeysAreDistinct() {
  constexpr auto keys = FieldTable<T>::kKeys;
  constexpr auto aliases = AliasConstant<T>::value;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
    for (const auto& a : aliases) {
      if (a.key == keys[i]) return false;
    }
  }
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    for (std::size_t j = i + 1; j < aliases.size(); ++j) {
      if (aliases[i].key == aliases[j].key) return false;
    }
  }
  return true;
}
template <class T>
constexpr bool AliasesNameFields() {
  for (const auto& a : AliasConstant<T>::value) {
    if (a.index >= DeclaredFieldCount<T>()) return false;
  }
  return true;
}

// The index of the field stored under `key`, or the field count. `hint` is tried first (the
// field after the previous one).
template <class T>
std::size_t FindFieldIndex(std::uint32_t key, std::size_t hint) {
  constexpr auto& keys = FieldTable<T>::kKeys;
  if (hint < keys.size() && keys[hint] == key) return hint;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (const auto& a : AliasConstant<T>::value) {
    if (a.key == key) return a.index;
  }
  return keys.size();
}

// ---- Values

template <class T>
void WriteBody(Archive& ar, const T& v);
template <class T>
void ReadBody(InputArchive& ar, T& v, const FieldPath& path);

template <class F>
void WriteFieldValue(Archive& ar, const F& v) {
  if constexpr (IsPersistentRef<F>::value) {
    ar << v;
  } else if constexpr (HasDeclaredFields<F>::value) {
    WriteBody(ar, v);
  } else if constexpr (std::is_enum_v<F>) {
    SerialiseValue(ar, static_cast<std::underlying_type_t<F>>(v));
  } else if constexpr (IsPlainValue<F>()) {
    SerialiseValue(ar, v);
  } else if constexpr (IsXVector<F>::value || IsStdSet<F>::value) {
    WriteVarUint32(ar, v.size());
    for (const auto& e : v) WriteFieldValue(ar, e);
  } else {
    WriteOpaque(
        ar, [](Archive& a, const void* p) { SerialiseValue(a, *static_cast<const F*>(p)); }, &v);
  }
}

template <class F>
void ReadFieldValue(InputArchive& ar, F& v, const FieldPath& path) {
  if constexpr (IsPersistentRef<F>::value) {
    ar >> v;
  } else if constexpr (HasDeclaredFields<F>::value) {
    ReadBody(ar, v, path);
  } else if constexpr (std::is_enum_v<F>) {
    std::underlying_type_t<F> n;
    DeserialiseValue(ar, n);
    v = static_cast<F>(n);
  } else if constexpr (IsPlainValue<F>()) {
    DeserialiseValue(ar, v);
  } else if constexpr (IsXVector<F>::value) {
    const std::uint32_t n = ar.ReadVarUint32();
    v.clear();
    // A damaged count cannot make us allocate more than the input could hold.
    v.reserve(n < ar.Remaining() ? n : ar.Remaining());
    for (std::uint32_t i = 0; i < n; ++i) {
      v.emplace_back();
      ReadFieldValue(ar, v.back(), path);
    }
  } else if constexpr (IsStdSet<F>::value) {
    const std::uint32_t n = ar.ReadVarUint32();
    v.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      typename F::value_type e{};
      ReadFieldValue(ar, e, path);
      v.insert(v.end(), std::move(e));
    }
  } else {
    const std::uint32_t n = ar.ReadVarUint32();
    InputArchive inner(ar.Require(n), n);
    DeserialiseValue(inner, v);
    if (!inner.AtEnd()) ThrowOpaqueLength(path);
    ar.Skip(n);
  }
}

template <class F>
constexpr bool HoldsReferences() {
  if constexpr (IsPersistentRef<F>::value) {
    return true;
  } else if constexpr (HasDeclaredFields<F>::value) {
    return std::apply([](auto... f) { return (HoldsReferences<typename decltype(f)::Type>() || ...); },
                      F::template NorvDeclaredFields<F>());
  } else if constexpr (IsXVector<F>::value || IsStdSet<F>::value) {
    return HoldsReferences<typename F::value_type>();
  } else if constexpr (std::is_enum_v<F> || IsPlainValue<F>()) {
    return false;
  } else {
    return CanVisitPrefs<F>() || CanVisitObjects<F>();
  }
}

// The references held by a field value, given to `visitor` (an IPrefVisitor or an
// IObjectVisitor: the two walks differ only in what a non-declared value type offers).
template <class Visitor, class F>
void VisitReferencesInField(Visitor& visitor, const F& v) {
  constexpr bool kPrefs = std::is_same_v<Visitor, IPrefVisitor>;
  if constexpr (!HoldsReferences<F>()) {
    (void)visitor;
    (void)v;
  } else if constexpr (IsPersistentRef<F>::value) {
    visitor << v;
  } else if constexpr (HasDeclaredFields<F>::value) {
    std::apply([&](auto... f) { (VisitReferencesInField(visitor, v.*(f.member)), ...); },
               F::template NorvDeclaredFields<F>());
  } else if constexpr (IsXVector<F>::value || IsStdSet<F>::value) {
    for (const auto& e : v) VisitReferencesInField(visitor, e);
  } else if constexpr (kPrefs && CanVisitPrefs<F>()) {
    VisitPrefsValue(visitor, v);
  } else if constexpr (!kPrefs && CanVisitObjects<F>()) {
    VisitObjectsValue(visitor, v);
  }
}

template <class F>
void VisitPrefsInField(IPrefVisitor& visitor, const F& v) {
  VisitReferencesInField(visitor, v);
}

template <class F>
void VisitObjectsInField(IObjectVisitor& visitor, const F& v) {
  VisitReferencesInField(visitor, v);
}

// ---- Stored schema of a declared type

// True when references lie inside an opaque value of F (a value type that visits references
// but stores itself through its own Serialise).
template <class F>
constexpr bool OpaqueHoldsReferences() {
  if constexpr (IsPersistentRef<F>::value || std::is_enum_v<F> || IsPlainValue<F>()) {
    return false;
  } else if constexpr (HasDeclaredFields<F>::value) {
    return std::apply(
        [](auto... f) { return (OpaqueHoldsReferences<typename decltype(f)::Type>() || ...); },
        F::template NorvDeclaredFields<F>());
  } else if constexpr (IsXVector<F>::value || IsStdSet<F>::value) {
    return OpaqueHoldsReferences<typename F::value_type>();
  } else {
    return CanVisitPrefs<F>() || CanVisitObjects<F>();
  }
}

template <class T>
std::shared_ptr<const RecordSchema> MakeRecordSchema();

// The schema of the declared value type that F stores (itself, or its elements), or null.
template <class F>
std::shared_ptr<const RecordSchema> NestedSchemaOf() {
  if constexpr (IsPersistentRef<F>::value) {
    return nullptr;
  } else if constexpr (HasDeclaredFields<F>::value) {
    static const std::shared_ptr<const RecordSchema> schema = MakeRecordSchema<F>();
    return schema;
  } else if constexpr (IsXVector<F>::value || IsStdSet<F>::value) {
    return NestedSchemaOf<typename F::value_type>();
  } else {
    return nullptr;
  }
}

template <class F>
FieldSchema MakeFieldSchema(const char* name) {
  FieldSchema s;
  s.name = name;
  s.key = FieldKey(name);
  s.wire = WireConstant<F>::value;
  s.flags = static_cast<std::uint8_t>((HoldsReferences<F>() ? FieldSchema::kHoldsReferences : 0) |
                                      (OpaqueHoldsReferences<F>() ? FieldSchema::kOpaqueReferences : 0));
  s.record = NestedSchemaOf<F>();
  return s;
}

template <class T>
std::shared_ptr<const RecordSchema> MakeRecordSchema() {
  auto schema = std::make_shared<RecordSchema>();
  std::apply(
      [&](auto... f) {
        (schema->fields.push_back(MakeFieldSchema<typename decltype(f)::Type>(f.name)), ...);
      },
      T::template NorvDeclaredFields<T>());
  if constexpr (HasFieldAliases<T>::value) {
    for (const FieldAlias& alias : T::NorvFieldAliases()) {
      FieldSchema old = schema->fields[FieldIndexOf<T>(alias.field)];
      old.name = alias.oldName;
      old.key = FieldKey(alias.oldName);
      old.flags = static_cast<std::uint8_t>(old.flags | FieldSchema::kOldName);
      schema->fields.push_back(std::move(old));
    }
  }
  return schema;
}

// A field's key and wire as stored in front of its value (a compile-time value).
struct FieldHeader {
  std::uint8_t size = 0;
  std::uint8_t bytes[4 + kMaxFieldWireSize] = {};
};
template <class T, std::size_t I>
constexpr FieldHeader MakeFieldHeader() {
  using F = typename std::tuple_element_t<I, DeclaredFieldsOf<T>>::Type;
  constexpr FieldWire wire = WireOf<F>();
  const std::uint32_t key = FieldTable<T>::kKeys[I];
  FieldHeader h;
  h.size = static_cast<std::uint8_t>(4 + wire.size);
  for (std::size_t b = 0; b < 4; ++b) h.bytes[b] = static_cast<std::uint8_t>(key >> (8 * b));
  for (std::size_t b = 0; b < wire.size; ++b) h.bytes[4 + b] = wire.bytes[b];
  return h;
}
template <class T, std::size_t I>
struct HeaderConstant {
  static constexpr FieldHeader value = MakeFieldHeader<T, I>();
};

// The fixed-width integer or float a field is stored as (its own type, or an enum's underlying
// one); void for the other kinds.
template <class F, class = void>
struct FixedWidthOf {
  using Type = void;
};
template <class F>
struct FixedWidthOf<F, std::enable_if_t<std::is_arithmetic_v<F> && !std::is_same_v<F, bool>>> {
  using Type = F;
};
template <class F>
struct FixedWidthOf<F, std::enable_if_t<std::is_enum_v<F>>> {
  using Type = std::underlying_type_t<F>;
};

template <class T, std::size_t I>
void WriteDeclaredField(Archive& ar, const T& v) {
  constexpr auto fields = T::template NorvDeclaredFields<T>();
  constexpr std::size_t n = HeaderConstant<T, I>::value.size;
  const auto& field = v.*(std::get<I>(fields).member);
  using W = typename FixedWidthOf<std::decay_t<decltype(field)>>::Type;
  if constexpr (!std::is_void_v<W>) {
    // Header and value in one reservation: the bytes of SerialiseValue.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored values are little-endian");
    const W value = static_cast<W>(field);
    std::uint8_t* p = ar.Reserve(n + sizeof(W));
    std::memcpy(p, HeaderConstant<T, I>::value.bytes, n);
    std::memcpy(p + n, &value, sizeof(W));
    ar.Advance(n + sizeof(W));
  } else {
    std::memcpy(ar.Reserve(n), HeaderConstant<T, I>::value.bytes, n);
    ar.Advance(n);
    WriteFieldValue(ar, field);
  }
}
template <class T, std::size_t... I>
void WriteDeclaredFields(Archive& ar, const T& v, std::index_sequence<I...>) {
  (WriteDeclaredField<T, I>(ar, v), ...);
}

template <class T>
void WriteBody(Archive& ar, const T& v) {
  static_assert(KeysAreDistinct<T>(), "two declared fields or aliases share a name or a key");
  static_assert(AliasesNameFields<T>(), "an alias names a field that is not declared");
  static_assert(DeclaredFieldCount<T>() < 128, "the count is one byte of its var32 encoding");
  ar.WriteByte(static_cast<std::uint8_t>(DeclaredFieldCount<T>()));
  WriteDeclaredFields(ar, v, std::make_index_sequence<DeclaredFieldCount<T>()>());
}

// Checks the stored wire of field `I` against its declared one (invariant 3) and reads it.
template <class T, std::size_t I>
void ReadDeclaredField(InputArchive& ar, T& v, const FieldPath& path) {
  constexpr auto fields = T::template NorvDeclaredFields<T>();
  using F = typename std::tuple_element_t<I, DeclaredFieldsOf<T>>::Type;
  constexpr const FieldWire& wire = WireConstant<F>::value;
  const FieldPath here{path.className, &path, std::get<I>(fields).name};
  if (ar.Remaining() >= wire.size && std::memcmp(ar.Position(), wire.bytes, wire.size) == 0) {
    ar.Skip(wire.size);
  } else {
    ThrowFieldType(here, ReadFieldWire(ar), wire);
  }
  ReadFieldValue(ar, v.*(std::get<I>(fields).member), here);
}

template <class T, std::size_t... I>
void ReadFieldAt(InputArchive& ar, T& v, const FieldPath& path, std::size_t index,
                 std::index_sequence<I...>) {
  (void)((index == I ? (ReadDeclaredField<T, I>(ar, v, path), true) : false) || ...);
}

// Reads field I when the record holds it next with its declared header (the record of the
// same version of the class); false, reading nothing, otherwise.
template <class T, std::size_t I>
bool ReadDeclaredFieldInOrder(InputArchive& ar, T& v, const FieldPath& path) {
  constexpr auto fields = T::template NorvDeclaredFields<T>();
  constexpr std::size_t n = HeaderConstant<T, I>::value.size;
  auto& field = v.*(std::get<I>(fields).member);
  using F = std::decay_t<decltype(field)>;
  using W = typename FixedWidthOf<F>::Type;
  if constexpr (!std::is_void_v<W>) {
    if (ar.Remaining() < n + sizeof(W) ||
        std::memcmp(ar.Position(), HeaderConstant<T, I>::value.bytes, n) != 0) {
      return false;
    }
    W value;
    std::memcpy(&value, ar.Position() + n, sizeof(W));
    field = static_cast<F>(value);
    ar.Skip(n + sizeof(W));
  } else {
    if (ar.Remaining() < n ||
        std::memcmp(ar.Position(), HeaderConstant<T, I>::value.bytes, n) != 0) {
      return false;
    }
    ar.Skip(n);
    const FieldPath here{path.className, &path, std::get<I>(fields).name};
    ReadFieldValue(ar, field, here);
  }
  return true;
}
template <class T, std::size_t... I>
std::size_t ReadDeclaredFieldsInOrder(InputArchive& ar, T& v, const FieldPath& path,
                                      std::index_sequence<I...>) {
  std::size_t read = 0;
  (void)((ReadDeclaredFieldInOrder<T, I>(ar, v, path) ? (++read, true) : false) && ...);
  return read;
}

template <class T>
void ReadBody(InputArchive& ar, T& v, const FieldPath& path) {
  constexpr std::size_t n = DeclaredFieldCount<T>();
  // A count below 128 is one byte of its var32 encoding.
  const std::uint32_t count =
      ar.Remaining() != 0 && ar.PeekByte() < 0x80 ? ar.ReadByte() : ar.ReadVarUint32();
  std::uint32_t i = 0;
  std::size_t hint = 0;
  if (count == n) {
    // Fast path: the fields in declaration order under their declared headers.
    i = static_cast<std::uint32_t>(ReadDeclaredFieldsInOrder(ar, v, path, std::make_index_sequence<n>()));
    hint = i;
  }
  for (; i < count; ++i) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored keys are little-endian");
    std::uint32_t key;
    std::memcpy(&key, ar.Require(4), 4);
    ar.Skip(4);
    const std::size_t index = FindFieldIndex<T>(key, hint);
    if (index == n) {
      SkipFieldValue(ar, ReadFieldWire(ar));
      continue;
    }
    ReadFieldAt(ar, v, path, index, std::make_index_sequence<n>());
    hint = index + 1;
  }
}

// ---- Printing

template <class F>
void PrintFieldValue(xostream& os, const F& v) {
  if constexpr (IsPersistentRef<F>::value) {
    if (GetPrefPrintHook()) {
      PrintPrefVariable(os, &v);
    } else {
      os << "<reference>";
    }
  } else if constexpr (HasDeclaredFields<F>::value) {
    os << "{";
    bool first = true;
    std::apply(
        [&](auto... f) {
          ((os << (first ? " " : ", ") << f.name << " = ", PrintFieldValue(os, v.*(f.member)),
            first = false),
           ...);
        },
        F::template NorvDeclaredFields<F>());
    os << " }";
  } else if constexpr (std::is_enum_v<F>) {
    PrintValue(os, static_cast<std::underlying_type_t<F>>(v));
  } else if constexpr (IsPlainValue<F>()) {
    PrintValue(os, v);
  } else if constexpr (IsXVector<F>::value || IsStdSet<F>::value) {
    os << (IsXVector<F>::value ? '[' : '{');
    bool first = true;
    for (const auto& e : v) {
      if (!first) os << ", ";
      first = false;
      PrintFieldValue(os, e);
    }
    os << (IsXVector<F>::value ? ']' : '}');
  } else if constexpr (CanPrint<F>()) {
    PrintValue(os, v);
  } else {
    os << "<value>";
  }
}
template <class F>
void PrintFieldAt(xostream& os, const void* v) {
  PrintFieldValue(os, *static_cast<const F*>(v));
}

template <class U, class = void>
struct HasReflectedClassName : std::false_type {};
template <class U>
struct HasReflectedClassName<U, std::void_t<decltype(U::ReflectedClassName())>> : std::true_type {};
template <class U, class = void>
struct HasReflectedInterface : std::false_type {};
template <class U>
struct HasReflectedInterface<U, std::void_t<decltype(U::Reflected().GetName())>>
    : std::true_type {};

// The class or interface a reference template R<U> designates, empty when untyped.
template <class R>
struct RefTargetName {
  static xstring Get() { return xstring(); }
};
template <template <class> class R, class U>
struct RefTargetName<R<U>> {
  static xstring Get() {
    if constexpr (HasReflectedClassName<U>::value) {
      return U::ReflectedClassName();
    } else if constexpr (HasReflectedInterface<U>::value) {
      return U::Reflected().GetName();
    } else {
      return xstring();
    }
  }
};

// The reflection description of a field type where one exists (empty otherwise; PrintInstance
// prints declared fields through their own printer either way).
template <class F>
ReflectionByteCodeValue DescriptionOf() {
  if constexpr (IsPersistentRef<F>::value) {
    const xstring target = RefTargetName<F>::Get();
    return target.empty() ? ReflectionByteCodeValue::Builtin(EReflectionTag::kPrefBase)
                          : ReflectionByteCodeValue::Pref(target);
  } else if constexpr (std::is_enum_v<F>) {
    return DescriptionOf<std::underlying_type_t<F>>();
  } else if constexpr (std::is_same_v<F, bool>) {
    return ReflectionByteCodeValue::Builtin(EReflectionTag::kBool);
  } else if constexpr (std::is_same_v<F, double>) {
    return ReflectionByteCodeValue::Builtin(EReflectionTag::kDouble);
  } else if constexpr (std::is_integral_v<F>) {
    return ReflectionByteCodeValue::Builtin(static_cast<EReflectionTag>(ArithmeticWire<F>()));
  } else if constexpr (std::is_same_v<F, xstring>) {
    return ReflectionByteCodeValue::Builtin(EReflectionTag::kString);
  } else if constexpr (IsXVector<F>::value) {
    const ReflectionByteCodeValue element = DescriptionOf<typename F::value_type>();
    return element.empty() ? ReflectionByteCodeValue() : ReflectionByteCodeValue::VectorOf(element);
  } else {
    return ReflectionByteCodeValue();
  }
}

// Byte offset of a member in T (T is not constructed: only the address is formed).
template <class T, class F>
std::size_t OffsetOfMember(F T::*member) {
  alignas(T) static unsigned char storage[sizeof(T)];
  const T* t = reinterpret_cast<const T*>(storage);
  return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&(t->*member)) - storage);
}

}  // namespace detail

// ---- The generated functions (the mixins call them; a class may call them itself)

// Writes the object record of `v` (kDeclaredRecordFormat, then the body).
template <class T>
void SerialiseFields(Archive& ar, const T& v) {
  ar.WriteByte(kDeclaredRecordFormat);
  detail::WriteBody(ar, v);
}
// Reads an object record into `v`, a default-constructed value. `className` names the class
// in exceptions. Throws DeclaredFieldTypeException (invariant 3), NorvSystemException for a
// record of another format, InputArchiveOverrunException for a truncated one; `v` is then valid
// but partly read.
template <class T>
void DeserialiseFields(InputArchive& ar, T& v, const char* className) {
  const std::uint8_t format = ar.ReadByte();
  if (format != kDeclaredRecordFormat) detail::ThrowRecordFormat(className, format);
  const detail::FieldPath root{className, nullptr, nullptr};
  detail::ReadBody(ar, v, root);
}
// Hands every persistent reference in the declared fields to the visitor.
template <class T>
void VisitPrefFields(IPrefVisitor& visitor, const T& v) {
  detail::VisitPrefsInField(visitor, v);
}
// Hands every persistent reference in the declared fields to the collector's visitor.
template <class T>
void VisitObjectFields(IObjectVisitor& visitor, const T& v) {
  detail::VisitObjectsInField(visitor, v);
}
// The stored schema of a declared class or value type (built once).
template <class T>
std::shared_ptr<const RecordSchema> RecordSchemaOf() {
  return detail::NestedSchemaOf<T>();
}
// Adds the declared fields to a class's registration, in declaration order.
template <class T>
void AddDeclaredFields(ReflectedClassInfo& info) {
  std::apply(
      [&](auto... f) {
        ((info.fields.push_back(ReflectedField{
             f.name, detail::OffsetOfMember<T>(f.member),
             detail::DescriptionOf<typename decltype(f)::Type>(),
             &detail::PrintFieldAt<typename decltype(f)::Type>})),
         ...);
      },
      T::template NorvDeclaredFields<T>());
}

}  // namespace norv

// ---- Declaration macros

#define NORV_DETAIL_FIELDS_EXPAND(x) x
#define NORV_DETAIL_FIELDS_N(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15,   \
                             _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, \
                             _30, _31, _32, N, ...)                                                \
  N
#define NORV_DETAIL_FIELDS_COUNT(...)                                                             \
  NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FIELDS_N(__VA_ARGS__, 32, 31, 30, 29, 28, 27, 26, 25, 24, \
                                                 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12,  \
                                                 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0))
#define NORV_DETAIL_CAT(a, b) NORV_DETAIL_CAT_I(a, b)
#define NORV_DETAIL_CAT_I(a, b) a##b

// NORV_DETAIL_FOR_EACH(M, a, b, c) -> M(a), M(b), M(c)   (1..32 arguments)
#define NORV_DETAIL_FE_1(M, x) M(x)
#define NORV_DETAIL_FE_2(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_1(M, __VA_ARGS__))
#define NORV_DETAIL_FE_3(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_2(M, __VA_ARGS__))
#define NORV_DETAIL_FE_4(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_3(M, __VA_ARGS__))
#define NORV_DETAIL_FE_5(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_4(M, __VA_ARGS__))
#define NORV_DETAIL_FE_6(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_5(M, __VA_ARGS__))
#define NORV_DETAIL_FE_7(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_6(M, __VA_ARGS__))
#define NORV_DETAIL_FE_8(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_7(M, __VA_ARGS__))
#define NORV_DETAIL_FE_9(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_8(M, __VA_ARGS__))
#define NORV_DETAIL_FE_10(M, x, ...) M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_9(M, __VA_ARGS__))
#define NORV_DETAIL_FE_11(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_10(M, __VA_ARGS__))
#define NORV_DETAIL_FE_12(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_11(M, __VA_ARGS__))
#define NORV_DETAIL_FE_13(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_12(M, __VA_ARGS__))
#define NORV_DETAIL_FE_14(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_13(M, __VA_ARGS__))
#define NORV_DETAIL_FE_15(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_14(M, __VA_ARGS__))
#define NORV_DETAIL_FE_16(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_15(M, __VA_ARGS__))
#define NORV_DETAIL_FE_17(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_16(M, __VA_ARGS__))
#define NORV_DETAIL_FE_18(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_17(M, __VA_ARGS__))
#define NORV_DETAIL_FE_19(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_18(M, __VA_ARGS__))
#define NORV_DETAIL_FE_20(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_19(M, __VA_ARGS__))
#define NORV_DETAIL_FE_21(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_20(M, __VA_ARGS__))
#define NORV_DETAIL_FE_22(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_21(M, __VA_ARGS__))
#define NORV_DETAIL_FE_23(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_22(M, __VA_ARGS__))
#define NORV_DETAIL_FE_24(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_23(M, __VA_ARGS__))
#define NORV_DETAIL_FE_25(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_24(M, __VA_ARGS__))
#define NORV_DETAIL_FE_26(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_25(M, __VA_ARGS__))
#define NORV_DETAIL_FE_27(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_26(M, __VA_ARGS__))
#define NORV_DETAIL_FE_28(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_27(M, __VA_ARGS__))
#define NORV_DETAIL_FE_29(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_28(M, __VA_ARGS__))
#define NORV_DETAIL_FE_30(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_29(M, __VA_ARGS__))
#define NORV_DETAIL_FE_31(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_30(M, __VA_ARGS__))
#define NORV_DETAIL_FE_32(M, x, ...) \
  M(x), NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_FE_31(M, __VA_ARGS__))
#define NORV_DETAIL_FOR_EACH(M, ...)                                                \
  NORV_DETAIL_FIELDS_EXPAND(NORV_DETAIL_CAT(NORV_DETAIL_FE_,                        \
                                            NORV_DETAIL_FIELDS_COUNT(__VA_ARGS__))( \
      M, __VA_ARGS__))

#define NORV_DETAIL_DECLARE_FIELD(f) ::norv::detail::DeclareField(#f, &NorvSelf::f)
#define NORV_DETAIL_ALIAS_I(field, old) ::norv::detail::FieldAlias{#field, #old}
#define NORV_DETAIL_ALIAS(pair) NORV_DETAIL_ALIAS_I pair

// Declares the stored, visited and reflected fields of the class (1 to 32 data members), in
// the order they are written. Place it in the class body; it leaves the access public.
#define NORV_FIELDS(...)                                                      \
 public:                                                                      \
  template <class NorvSelf>                                                   \
  static constexpr auto NorvDeclaredFields() {                                \
    return ::std::make_tuple(                                                 \
        NORV_DETAIL_FOR_EACH(NORV_DETAIL_DECLARE_FIELD, __VA_ARGS__));        \
  }

// Declares old names of declared fields: NORV_FIELD_ALIASES((balance, credit), (next, after))
// reads a stored field named `credit` into `balance`. Records are written under the declared
// names. Place it in the class body; it leaves the access public.
#define NORV_FIELD_ALIASES(...)                                                            \
 public:                                                                                   \
  static constexpr auto NorvFieldAliases() {                                               \
    return ::std::array<::norv::detail::FieldAlias,                                        \
                        NORV_DETAIL_FIELDS_COUNT(__VA_ARGS__)>{                            \
        {NORV_DETAIL_FOR_EACH(NORV_DETAIL_ALIAS, __VA_ARGS__)}};                           \
  }
