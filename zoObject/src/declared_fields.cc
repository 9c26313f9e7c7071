/*
 * Reads, prints and skips the field wire types of declared-fields records, and raises the errors
 * met while decoding them. A wire type is a code byte, followed by an integer code for an enum, or
 * by the element's wire for a vector or set. ReadFieldWire copies such a type from an archive into
 * a FieldWire buffer. SkipFieldValue and SkipFieldBody use it to step over a value without
 * decoding it. FieldWireText renders a wire for the messages of the Throw helpers. WriteOpaque
 * writes a value with a length prefix, which is the form SkipValue expects for opaque values.
 */
#include "zoObject/declared_fields.h"

#include "zoObject/mutation.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {

// The base is built first, so the message is made from the arguments before the member
// initialisers move them away.
DeclaredFieldTypeException::DeclaredFieldTypeException(xstring className, xstring field,
                                                       xstring stored, xstring declared)
    : NorvSystemException("Field " + className + "." + field + " is stored as " + stored +
                          " but declared as " + declared),
      className_(std::move(className)),
      field_(std::move(field)),
      stored_(std::move(stored)),
      declared_(std::move(declared)) {}

DeclaredFieldTypeException::~DeclaredFieldTypeException() = default;

namespace detail {
namespace {

// Size of a fixed-width wire (1-byte code), 0 for the others.
std::size_t FixedSize(std::uint8_t code) {
  // Returning 0 for variable-size codes lets callers test and use the size in one if-initialiser.
  switch (static_cast<EFieldWire>(code)) {
    case EFieldWire::kInt8:
    case EFieldWire::kUint8:
    case EFieldWire::kBool:
      return 1;
    case EFieldWire::kInt16:
    case EFieldWire::kUint16:
      return 2;
    case EFieldWire::kInt32:
    case EFieldWire::kUint32:
    case EFieldWire::kFloat:
      return 4;
    case EFieldWire::kInt64:
    case EFieldWire::kUint64:
    case EFieldWire::kDouble:
      return 8;
    default:
      return 0;
  }
}

// Codes 1 to 8 are the only ones ReadWireInto accepts as an enum's underlying type.
bool IsIntegerCode(std::uint8_t code) { return code >= 1 && code <= 8; }

// A non-null result means the wire is this single byte; null means it takes a following byte or is
// unknown.
const char* SimpleName(std::uint8_t code) {
  switch (static_cast<EFieldWire>(code)) {
    case EFieldWire::kInt8: return "int8";
    case EFieldWire::kInt16: return "int16";
    case EFieldWire::kInt32: return "int32";
    case EFieldWire::kInt64: return "int64";
    case EFieldWire::kUint8: return "uint8";
    case EFieldWire::kUint16: return "uint16";
    case EFieldWire::kUint32: return "uint32";
    case EFieldWire::kUint64: return "uint64";
    case EFieldWire::kDouble: return "double";
    case EFieldWire::kFloat: return "float";
    case EFieldWire::kBool: return "bool";
    case EFieldWire::kString: return "string";
    case EFieldWire::kReference: return "reference";
    case EFieldWire::kRecord: return "record";
    case EFieldWire::kOpaque: return "opaque value";
    default: return nullptr;
  }
}

// Appends the text of the wire at bytes[*at] and moves *at past it.
void AppendText(xstring& out, const std::uint8_t* bytes, std::size_t size, std::size_t* at) {
  // The text only goes into error messages, so a truncated wire is shown with a marker and no
  // exception is thrown.
  if (*at >= size) {
    out += "<bad wire>";
    return;
  }
  const std::uint8_t code = bytes[(*at)++];
  if (const char* name = SimpleName(code)) {
    out += name;
    return;
  }
  switch (static_cast<EFieldWire>(code)) {
    case EFieldWire::kEnum:
      out += "enum<";
      AppendText(out, bytes, size, at);
      out += ">";
      return;
    case EFieldWire::kVector:
    case EFieldWire::kSet:
      out += code == static_cast<std::uint8_t>(EFieldWire::kVector) ? "vector<" : "set<";
      AppendText(out, bytes, size, at);
      out += ">";
      return;
    default:
      out += "<unknown wire " + std::to_string(code) + ">";
  }
}

[[noreturn]] void ThrowBadWire(std::uint8_t code) {
  throw NorvSystemException("Damaged declared record: unknown field wire type " +
                            std::to_string(code));
}

// `at` indexes the value's code within wire.bytes. An enum, vector or set finds its parameter at
// at + 1. For example, vector<int32> with a count of 3 skips 3 * 4 = 12 bytes in one call.
void SkipValue(InputArchive& ar, const FieldWire& wire, std::size_t at) {
  const std::uint8_t code = wire.bytes[at];
  if (const std::size_t n = FixedSize(code)) {
    ar.Skip(n);
    return;
  }
  switch (static_cast<EFieldWire>(code)) {
    case EFieldWire::kString:
    case EFieldWire::kOpaque:
      ar.Skip(ar.ReadVarUint32());
      return;
    case EFieldWire::kReference: {
      // A reference has no fixed size, so it is decoded into throwaway words to consume exactly
      // its bytes.
      PrefWords scratch{0, nullptr, nullptr};
      DeserialisePrefVariable(ar, &scratch);
      return;
    }
    case EFieldWire::kEnum:
      // An enum value is stored at the width of its underlying integer code.
      ar.Skip(FixedSize(wire.bytes[at + 1]));
      return;
    case EFieldWire::kRecord:
      SkipFieldBody(ar);
      return;
    case EFieldWire::kVector:
    case EFieldWire::kSet: {
      const std::uint32_t n = ar.ReadVarUint32();
      const std::uint8_t element = wire.bytes[at + 1];
      if (const std::size_t size = FixedSize(element)) {
        // Overflow-free: each element is at least one byte, so n <= Remaining() is checked.
        if (n > ar.Remaining()) ar.ThrowOverrun(n);
        ar.Skip(static_cast<std::size_t>(n) * size);
        return;
      }
      // Variable-size elements are skipped one by one, each using the element wire at at + 1.
      for (std::uint32_t i = 0; i < n; ++i) SkipValue(ar, wire, at + 1);
      return;
    }
    default:
      ThrowBadWire(code);
  }
}

// Reads one wire into w.bytes[w.size...]; `depth` bounds the nesting.
void ReadWireInto(InputArchive& ar, FieldWire& w, int depth) {
  // Both bounds are checked before a byte is written, so the buffer always has room for this code.
  if (w.size >= kMaxFieldWireSize || depth > static_cast<int>(kMaxFieldWireSize)) {
    throw NorvSystemException("Damaged declared record: field wire type nested too deep");
  }
  const std::uint8_t code = ar.ReadByte();
  w.bytes[w.size++] = code;
  if (SimpleName(code) != nullptr) return;
  switch (static_cast<EFieldWire>(code)) {
    case EFieldWire::kEnum: {
      // With no room left for the underlying byte, control falls through to the throw below.
      if (w.size >= kMaxFieldWireSize) break;
      const std::uint8_t underlying = ar.ReadByte();
      if (!IsIntegerCode(underlying)) ThrowBadWire(underlying);
      w.bytes[w.size++] = underlying;
      return;
    }
    case EFieldWire::kVector:
    case EFieldWire::kSet:
      ReadWireInto(ar, w, depth + 1);
      return;
    default:
      ThrowBadWire(code);
  }
  throw NorvSystemException("Damaged declared record: field wire type nested too deep");
}

}  // namespace

// The root path has a null field and yields the class name. Each level below it appends ".field",
// so class A with fields b then c gives "A.b.c".
xstring FieldPathText(const FieldPath& path) {
  if (path.field == nullptr) return path.className;
  return FieldPathText(*path.parent) + "." + path.field;
}

xstring FieldWireText(const std::uint8_t* wire, std::size_t size) {
  xstring out;
  std::size_t at = 0;
  AppendText(out, wire, size, &at);
  return out;
}

FieldWire ReadFieldWire(InputArchive& ar) {
  FieldWire w;
  ReadWireInto(ar, w, 0);
  return w;
}

void SkipFieldValue(InputArchive& ar, const FieldWire& wire) { SkipValue(ar, wire, 0); }

// A body is a count, then for each field a 4-byte key, its wire type, and its value.
void SkipFieldBody(InputArchive& ar) {
  const std::uint32_t count = ar.ReadVarUint32();
  for (std::uint32_t i = 0; i < count; ++i) {
    ar.Skip(4);  // the key
    SkipFieldValue(ar, ReadFieldWire(ar));
  }
}

void ThrowFieldType(const FieldPath& path, const FieldWire& stored, const FieldWire& declared) {
  // The class is the outermost one; the field is the path below it.
  const xstring full = FieldPathText(path);
  const xstring className = path.className;
  // For example, full "A.b.c" with class "A" gives field "b.c". For a root path, full equals the
  // class name and is kept whole.
  const xstring field = full.size() > className.size() ? full.substr(className.size() + 1) : full;
  throw DeclaredFieldTypeException(className, field, FieldWireText(stored.bytes, stored.size),
                                   FieldWireText(declared.bytes, declared.size));
}

void ThrowRecordFormat(const char* className, std::uint8_t format) {
  throw NorvSystemException(xstring("Record of ") + className +
                            " is not a declared-fields record (format byte " +
                            std::to_string(format) + ")");
}

void ThrowOpaqueLength(const FieldPath& path) {
  throw NorvSystemException("Damaged declared record: field " + FieldPathText(path) +
                            " did not read its stored length exactly");
}

// The value is serialised first into a scratch buffer, using the same item serialiser, so its
// length is known before the prefix is written. The inner scope ends the stream and the scratch
// archive before the size is read.
void WriteOpaque(Archive& ar, void (*write)(Archive&, const void*), const void* v) {
  VectorOfByte bytes;
  {
    VectorOutputStream stream(bytes);
    Archive scratch(&stream, ar.GetItemSerialiser());
    write(scratch, v);
  }
  WriteVarUint32(ar, bytes.size());
  ar.WriteBytes(bytes.data(), bytes.size());
}

}  // namespace detail
}  // namespace norv
