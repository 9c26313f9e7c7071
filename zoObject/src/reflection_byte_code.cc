/*
 * Parses, checks, prints and builds type descriptions. A description is a tag byte, followed by
 * nothing for built-ins, by one element description for vectors, or by a length-prefixed printable
 * name for named, enum, interface-pointer and pref tags. One Parser walk serves checking,
 * validation with an error offset, and printing, and the accessors validate before slicing.
 * ReflectionByteCodeValue owns the bytes: its builders assemble them and validate the result, and
 * its archive form is a length followed by the bytes.
 */
#include "zoObject/reflection_byte_code.h"

#include <algorithm>
#include <cstring>

#include "zoUtils/archive.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/variable_length.h"

namespace norv {

BadReflectionByteCodeException::~BadReflectionByteCodeException() = default;

namespace {

bool IsBuiltin(std::uint8_t t) {
  // Built-ins form one contiguous range of tag values, from kInt8 to kPrefBase.
  return t >= static_cast<std::uint8_t>(EReflectionTag::kInt8) &&
         t <= static_cast<std::uint8_t>(EReflectionTag::kPrefBase);
}
bool HasName(std::uint8_t t) {
  return t == static_cast<std::uint8_t>(EReflectionTag::kNamed) ||
         t == static_cast<std::uint8_t>(EReflectionTag::kEnum) ||
         t == static_cast<std::uint8_t>(EReflectionTag::kInterfacePtr) ||
         t == static_cast<std::uint8_t>(EReflectionTag::kPref);
}

// A bounds-checked walk over one description. Errors are recorded, never thrown, so that the
// same parser serves IsWellFormed, Validate and printing.
struct Parser {
  const std::uint8_t* begin;
  const std::uint8_t* pos;
  const std::uint8_t* end;
  const char* error = nullptr;
  std::size_t errorOffset = 0;
  xstring* text = nullptr;  // when set, the readable form is appended

  // Keeps only the first failure and where it happened, so a later error cannot hide the real
  // cause. It always returns false, so callers can return its result directly.
  bool Fail(const char* what) {
    if (error == nullptr) {
      error = what;
      errorOffset = static_cast<std::size_t>(pos - begin);
    }
    return false;
  }

  bool ReadName(xstring* name) {
    std::uint32_t len = 0;
    try {
      pos = DeserialiseVariableLengthUint32(pos, end, len);
    } catch (const BadVariableLengthException&) {
      return Fail("bad name length");
    }
    // A name is 1 to kMaxReflectionNameLength bytes and must fit in what remains before any of its
    // bytes are read.
    if (len == 0 || len > kMaxReflectionNameLength) return Fail("name length out of range");
    if (len > static_cast<std::size_t>(end - pos)) return Fail("name runs past the end");
    for (std::uint32_t i = 0; i < len; ++i) {
      if (pos[i] < 0x21 || pos[i] > 0x7E) return Fail("name holds a non-printable byte");
    }
    // With a null name the bytes are only checked, which spares IsWellFormed and Validate the
    // copy.
    if (name) name->assign(reinterpret_cast<const char*>(pos), len);
    pos += len;
    return true;
  }

  void Put(const char* s) {
    if (text) text->append(s);
  }

  bool Type(int depth) {
    // depth counts vector levels; nesting past kMaxReflectionNesting fails instead of recursing
    // further.
    if (depth > kMaxReflectionNesting) return Fail("nested too deep");
    if (pos >= end) return Fail("description ends early");
    const std::uint8_t tag = *pos++;
    if (IsBuiltin(tag)) {
      // The table is indexed directly by the tag byte, so the order of these names must follow the
      // built-in tag values.
      static const char* const kNames[] = {"",      "int8",   "int16",  "int32",   "int64",
                                           "uint8", "uint16", "uint32", "uint64",  "double",
                                           "bool",  "string", "OID",    "prefbase"};
      Put(kNames[tag]);
      return true;
    }
    if (tag == static_cast<std::uint8_t>(EReflectionTag::kVector)) {
      Put("vector<");
      if (!Type(depth + 1)) return false;
      Put(">");
      return true;
    }
    if (HasName(tag)) {
      xstring name;
      // The name is copied only when printing.
      if (!ReadName(text ? &name : nullptr)) return false;
      if (tag == static_cast<std::uint8_t>(EReflectionTag::kInterfacePtr)) {
        Put("ptr<");
      } else if (tag == static_cast<std::uint8_t>(EReflectionTag::kPref)) {
        Put("pref<");
      } else if (tag == static_cast<std::uint8_t>(EReflectionTag::kEnum)) {
        Put("enum ");
      }
      Put(name.c_str());
      if (tag == static_cast<std::uint8_t>(EReflectionTag::kInterfacePtr) ||
          tag == static_cast<std::uint8_t>(EReflectionTag::kPref)) {
        Put(">");
      }
      return true;
    }
    // Stepping back makes the error offset point at the unknown tag itself.
    --pos;
    return Fail("unknown tag");
  }

  bool Whole() {
    if (!Type(0)) return false;
    // A description is exactly one type, so trailing bytes are an error; this is what lets Element
    // treat the rest of a vector as one description.
    if (pos != end) return Fail("bytes after the description");
    return true;
  }
};

Parser MakeParser(ReflectionByteCode bc) {
  return Parser{bc.data(), bc.data(), bc.data() + bc.size()};
}

}  // namespace

bool ReflectionByteCode::IsWellFormed() const {
  Parser p = MakeParser(*this);
  return p.Whole();
}

void ReflectionByteCode::Validate() const {
  Parser p = MakeParser(*this);
  if (!p.Whole()) {
    // The message gives the size, the first error and its offset, e.g. 'Bad type description (3
    // bytes): unknown tag at offset 2' for two vector tags followed by an unknown byte.
    throw BadReflectionByteCodeException("Bad type description (" + std::to_string(size_) +
                                         " bytes): " + p.error + " at offset " +
                                         std::to_string(p.errorOffset));
  }
}

xstring ReflectionByteCode::Name() const {
  Validate();
  // Validate has already rejected an empty description, so data_[0] exists and ReadName cannot
  // fail after it.
  if (!HasName(data_[0])) throw BadReflectionByteCodeException("Type description has no name");
  Parser p = MakeParser(*this);
  ++p.pos;
  xstring name;
  p.ReadName(&name);
  return name;
}

ReflectionByteCode ReflectionByteCode::Element() const {
  Validate();
  if (Tag() != EReflectionTag::kVector) {
    throw BadReflectionByteCodeException("Type description is not a vector");
  }
  // The element is everything after the vector tag, which Validate proved is one whole
  // description.
  return ReflectionByteCode(data_ + 1, size_ - 1);
}

xstring ReflectionByteCode::ToString() const {
  xstring text;
  Parser p = MakeParser(*this);
  p.text = &text;
  // Parts are appended as they are parsed; a vector tag then a pref tag named Foo gives
  // vector<pref<Foo>>. On failure the partial text is discarded.
  if (!p.Whole()) return "<bad type description>";
  return text;
}

bool operator==(ReflectionByteCode a, ReflectionByteCode b) {
  // Two empty descriptions are equal without calling memcmp on their data.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

bool operator<(ReflectionByteCode a, ReflectionByteCode b) {
  // Byte order; a description that is a prefix of another sorts first.
  return std::lexicographical_compare(a.data_, a.data_ + a.size_, b.data_, b.data_ + b.size_);
}

xostream& operator<<(xostream& os, ReflectionByteCode bc) { return os << bc.ToString(); }

ReflectionByteCodeValue::ReflectionByteCodeValue(ReflectionByteCode bc, bool validate) {
  if (validate) bc.Validate();
  if (bc.size() != 0) bytes_.assign(reinterpret_cast<const char*>(bc.data()), bc.size());
}

ReflectionByteCodeValue ReflectionByteCodeValue::Builtin(EReflectionTag tag) {
  if (!IsBuiltin(static_cast<std::uint8_t>(tag))) {
    throw BadReflectionByteCodeException("Not a built-in type tag: " +
                                         std::to_string(static_cast<int>(tag)));
  }
  ReflectionByteCodeValue v;
  v.bytes_.push_back(static_cast<char>(tag));
  return v;
}

ReflectionByteCodeValue ReflectionByteCodeValue::WithName(EReflectionTag tag, const xstring& name) {
  std::uint8_t len[kMaxVariableLengthUint32Bytes];
  // The length is encoded into a stack buffer first, and e marks the end of the encoded bytes.
  std::uint8_t* e = SerialiseVariableLengthUint32(len, static_cast<std::uint32_t>(name.size()));
  ReflectionByteCodeValue v;
  v.bytes_.push_back(static_cast<char>(tag));
  v.bytes_.append(reinterpret_cast<const char*>(len), static_cast<std::size_t>(e - len));
  v.bytes_.append(name);
  v.AsReflectionByteCode().Validate();  // rejects empty, overlong and non-printable names
  return v;
}

ReflectionByteCodeValue ReflectionByteCodeValue::Named(const xstring& name) {
  return WithName(EReflectionTag::kNamed, name);
}
ReflectionByteCodeValue ReflectionByteCodeValue::Enum(const xstring& name) {
  return WithName(EReflectionTag::kEnum, name);
}
ReflectionByteCodeValue ReflectionByteCodeValue::InterfacePtr(const xstring& name) {
  return WithName(EReflectionTag::kInterfacePtr, name);
}
ReflectionByteCodeValue ReflectionByteCodeValue::Pref(const xstring& name) {
  return WithName(EReflectionTag::kPref, name);
}
ReflectionByteCodeValue ReflectionByteCodeValue::VectorOf(const ReflectionByteCodeValue& element) {
  // The element is checked alone first, so a bad element fails before it is wrapped.
  element.AsReflectionByteCode().Validate();
  ReflectionByteCodeValue v;
  v.bytes_.push_back(static_cast<char>(EReflectionTag::kVector));
  v.bytes_.append(element.bytes_);
  v.AsReflectionByteCode().Validate();  // nesting limit
  return v;
}

void ReflectionByteCodeValue::Serialise(Archive& ar) const {
  // Reserves room for the longest possible length prefix, then advances only by the bytes actually
  // written.
  std::uint8_t* p = ar.Reserve(kMaxVariableLengthUint32Bytes);
  ar.Advance(static_cast<std::size_t>(
      SerialiseVariableLengthUint32(p, static_cast<std::uint32_t>(bytes_.size())) - p));
  ar.WriteBytes(bytes_.data(), bytes_.size());
}

void ReflectionByteCodeValue::Deserialise(InputArchive& ar) {
  const std::uint32_t n = ar.ReadVarUint32();
  // The size limit is checked before Require, so a damaged length is refused before any bytes are
  // requested.
  if (n > kMaxReflectionByteCodeSize) {
    throw BadReflectionByteCodeException("Stored type description of " + std::to_string(n) +
                                         " bytes exceeds the limit of " +
                                         std::to_string(kMaxReflectionByteCodeSize));
  }
  const std::uint8_t* p = ar.Require(n);
  ReflectionByteCode bc(p, n);
  // An empty description is the default value and round-trips as such.
  if (n != 0) bc.Validate();
  // The bytes are copied before Skip moves past them.
  bytes_.assign(reinterpret_cast<const char*>(p), n);
  ar.Skip(n);
}

}  // namespace norv
