#pragma once
// Type descriptions ("reflection byte code").
//
// A description is a byte string that encodes one type as a prefix tree:
//
//   type    := builtin                       one tag byte, kInt8 .. kPrefBase
//            | kNamed   name                 a registered value type, class or typedef
//            | kEnum    name                 a registered enumeration
//            | kVector  type                 a vector of the element type
//            | kInterfacePtr name            ptr<I> of a reflected interface
//            | kPref    name                 a persistent reference typed by interface/class
//   name    := len bytes                     len: variable-length 32-bit value
//                                            (zoUtils/variable_length.h), 1..kMaxNameLength;
//                                            the bytes are printable ASCII (0x21..0x7E)
//
// A well-formed description is exactly one `type` with no bytes after it, nested at most
// kMaxNesting deep. Descriptions compare as byte strings: == is byte equality and < is
// lexicographic (a proper prefix sorts first), a total order. Stored form (Serialise): the
// length as a variable-length 32-bit value, then the bytes.
//
// On disk: never renumber a tag; retire, never reuse.

#include <cstddef>
#include <cstdint>

#include "zoUtils/export.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/xostream.h"
#include "zoUtils/xstring.h"

namespace norv {

class Archive;
class InputArchive;

enum class EReflectionTag : std::uint8_t {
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
  kOid = 12,       // an OID-like 64-bit word
  kPrefBase = 13,  // an untyped persistent reference
  kNamed = 0x20,
  kEnum = 0x21,
  kVector = 0x22,
  kInterfacePtr = 0x23,
  kPref = 0x24,
};

constexpr std::size_t kMaxReflectionNameLength = 1024;
constexpr int kMaxReflectionNesting = 16;
// The longest description Deserialise accepts.
constexpr std::size_t kMaxReflectionByteCodeSize = 4096;

// A damaged or malformed description.
class NORV_API BadReflectionByteCodeException : public NorvSystemException {
 public:
  using NorvSystemException::NorvSystemException;
  ~BadReflectionByteCodeException() override;
};

// A non-owning view of a description. The bytes must outlive the view. May be malformed:
// every operation is bounds-safe. Thread-safety: a plain value.
class NORV_API ReflectionByteCode {
 public:
  constexpr ReflectionByteCode() = default;
  constexpr ReflectionByteCode(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // True when the bytes are exactly one well-formed description.
  bool IsWellFormed() const;
  // Throws BadReflectionByteCodeException (saying what is wrong at which offset) unless
  // IsWellFormed.
  void Validate() const;
  // The outermost tag. Requires: !empty().
  EReflectionTag Tag() const { return static_cast<EReflectionTag>(data_[0]); }
  // For kNamed, kEnum, kInterfacePtr and kPref: the name. Throws when malformed.
  xstring Name() const;
  // For kVector: the element's description (a view into the same bytes). Throws when malformed.
  ReflectionByteCode Element() const;
  // Readable text: "int64", "vector<string>", "app::Money", "ptr<norv::IObject>",
  // "pref<app::Node>"; "<bad type description>" when malformed.
  xstring ToString() const;

  friend NORV_API bool operator==(ReflectionByteCode a, ReflectionByteCode b);
  friend bool operator!=(ReflectionByteCode a, ReflectionByteCode b) { return !(a == b); }
  friend NORV_API bool operator<(ReflectionByteCode a, ReflectionByteCode b);

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

NORV_API xostream& operator<<(xostream& os, ReflectionByteCode bc);

// An owning description. Thread-safety: a plain value.
class NORV_API ReflectionByteCodeValue {
 public:
  ReflectionByteCodeValue() = default;  // empty: describes nothing
  // Copies the bytes. With `validate`, throws BadReflectionByteCodeException unless they are
  // well formed.
  explicit ReflectionByteCodeValue(ReflectionByteCode bc, bool validate = true);

  static ReflectionByteCodeValue Builtin(EReflectionTag tag);  // Requires: a one-byte tag
  static ReflectionByteCodeValue Named(const xstring& name);
  static ReflectionByteCodeValue Enum(const xstring& name);
  static ReflectionByteCodeValue VectorOf(const ReflectionByteCodeValue& element);
  static ReflectionByteCodeValue InterfacePtr(const xstring& name);
  static ReflectionByteCodeValue Pref(const xstring& name);

  // A view of the bytes, valid while this value lives unchanged. Not for a temporary, whose
  // bytes (inline in the value for a short description) end with the statement: keep the
  // value in a variable and take the view of that.
  ReflectionByteCode AsReflectionByteCode() const& {
    return ReflectionByteCode(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size());
  }
  ReflectionByteCode AsReflectionByteCode() const&& = delete;
  bool empty() const { return bytes_.empty(); }
  xstring ToString() const { return AsReflectionByteCode().ToString(); }

  void Serialise(Archive& ar) const;
  // Reads a stored description in place. Throws BadReflectionByteCodeException (or the
  // archive's overrun exception) on damaged input, leaving *this unchanged.
  void Deserialise(InputArchive& ar);

  friend bool operator==(const ReflectionByteCodeValue& a, const ReflectionByteCodeValue& b) {
    return a.bytes_ == b.bytes_;
  }
  friend bool operator!=(const ReflectionByteCodeValue& a, const ReflectionByteCodeValue& b) {
    return a.bytes_ != b.bytes_;
  }
  friend bool operator<(const ReflectionByteCodeValue& a, const ReflectionByteCodeValue& b) {
    return a.AsReflectionByteCode() < b.AsReflectionByteCode();
  }

 private:
  static ReflectionByteCodeValue WithName(EReflectionTag tag, const xstring& name);
  xstring bytes_;  // short descriptions stay inline
};

inline xostream& operator<<(xostream& os, const ReflectionByteCodeValue& v) {
  return os << v.AsReflectionByteCode();
}

}  // namespace norv
