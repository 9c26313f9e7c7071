/*
 * Stores, compares, merges and reads record field schemas. Each field has a name, a key derived
 * from the name's bytes, a wire code sequence and flags, plus a nested schema when the innermost
 * wire code is a record. Serialise and Deserialise mirror each other, and Deserialise rejects
 * damaged input before trusting any count. SchemaReader walks a stored record body by the wire
 * stored with each value, optionally printing it, and collects the references it meets into
 * SchemaRecordContents whether or not it prints. Keys the schema does not know are still read,
 * since each value carries its own wire.
 */
#include "zoObject/record_schema.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "zoObject/mutation.h"
#include "zoObject/type_ops.h"
#include "zoObject/type_ops_for.h"
#include "zoUtils/variable_length.h"

namespace norv {

BadRecordSchemaException::BadRecordSchemaException(const xstring& cause)
    : NorvSystemException("Damaged field schema: " + cause) {}
BadRecordSchemaException::~BadRecordSchemaException() = default;

const FieldSchema* RecordSchema::Find(std::uint32_t key) const {
  for (const FieldSchema& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

namespace {

constexpr std::uint8_t kRecordCode = static_cast<std::uint8_t>(EFieldWire::kRecord);
constexpr std::uint8_t kOpaqueCode = static_cast<std::uint8_t>(EFieldWire::kOpaque);

// Wires list codes from outermost to innermost, so only a last byte of kRecord means a nested
// schema follows; an empty wire never has one.
bool InnermostIsRecord(const detail::FieldWire& wire) {
  return wire.size > 0 && wire.bytes[wire.size - 1] == kRecordCode;
}

// Finds the opaque code at any level, e.g. in a vector of opaque values.
bool HasOpaque(const detail::FieldWire& wire) {
  return std::memchr(wire.bytes, kOpaqueCode, wire.size) != nullptr;
}

// FieldKey of `n` bytes (a stored name may hold any byte).
std::uint32_t KeyOfBytes(const char* p, std::size_t n) {
  // Starts from a fixed seed, then XORs in each byte and multiplies by a fixed factor, wrapping
  // modulo 2^32. Deserialise recomputes this to check every stored key against its name.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<std::uint8_t>(p[i]);
    h *= 16777619u;
  }
  return h;
}

// Per field it writes the name length, the name bytes, the 4-byte key, the raw wire bytes, the
// flags byte and, for record wires, the nested schema. Deserialise reads them in exactly this
// order.
void Serialise(Archive& ar, const RecordSchema& schema) {
  detail::WriteVarUint32(ar, schema.fields.size());
  for (const FieldSchema& f : schema.fields) {
    detail::WriteVarUint32(ar, f.name.size());
    ar.WriteBytes(f.name.data(), f.name.size());
    ar.WriteFixed32(f.key);
    ar.WriteBytes(f.wire.bytes, f.wire.size);
    ar.WriteByte(f.flags);
    // A record wire with no schema still gets an empty one (a zero count), because the reader
    // always expects a schema after a record wire.
    if (InnermostIsRecord(f.wire)) Serialise(ar, f.record ? *f.record : RecordSchema());
  }
}

std::shared_ptr<const RecordSchema> Deserialise(InputArchive& ar, int depth) {
  // Each record wire recurses with depth + 1, so this limit bounds recursion on damaged input.
  if (depth > kMaxRecordSchemaDepth) throw BadRecordSchemaException("schemas nested too deep");
  const std::uint32_t count = ar.ReadVarUint32();
  // A field takes at least 7 bytes: a damaged count cannot make us reserve more than fits.
  if (count > ar.Remaining() / 7) {
    // For example, a count of 1000 with 6000 bytes left fails, since 6000 / 7 is 857.
    throw BadRecordSchemaException("field count " + std::to_string(count) +
                                   " exceeds the bytes left");
  }
  auto schema = std::make_shared<RecordSchema>();
  schema->fields.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    FieldSchema f;
    const std::uint32_t length = ar.ReadVarUint32();
    // Require yields the name bytes without moving past them; Skip advances only after they are
    // copied into f.name.
    const char* name = reinterpret_cast<const char*>(ar.Require(length));
    f.name.assign(name, length);
    ar.Skip(length);
    f.key = ar.ReadFixed32();
    // Lookups go by key alone, so a key that does not match its own name is treated as damage.
    if (f.key != KeyOfBytes(f.name.data(), f.name.size())) {
      throw BadRecordSchemaException("field " + f.name + ": the key is not its name's");
    }
    // Overruns pass through unchanged so callers still see a short archive; other wire errors are
    // rethrown with the field name.
    try {
      f.wire = detail::ReadFieldWire(ar);
    } catch (const InputArchiveOverrunException&) {
      throw;
    } catch (const NorvSystemException& e) {
      throw BadRecordSchemaException("field " + f.name + ": " + xstring(e.what()));
    }
    f.flags = ar.ReadByte();
    if ((f.flags & ~FieldSchema::kAllFlags) != 0) {
      throw BadRecordSchemaException("field " + f.name + ": unknown flags " +
                                     std::to_string(f.flags));
    }
    // The check runs against the fields accepted so far, before this one is appended, which makes
    // reading quadratic in the field count.
    if (schema->Find(f.key) != nullptr) {
      throw BadRecordSchemaException("field " + f.name + " is listed twice");
    }
    if (InnermostIsRecord(f.wire)) f.record = Deserialise(ar, depth + 1);
    schema->fields.push_back(std::move(f));
  }
  return schema;
}

// Two absent nested schemas match; one absent and one present do not.
bool SameField(const FieldSchema& a, const FieldSchema& b) {
  if (a.name != b.name || a.key != b.key || a.flags != b.flags || a.wire.size != b.wire.size ||
      std::memcmp(a.wire.bytes, b.wire.bytes, a.wire.size) != 0) {
    return false;
  }
  if (!a.record || !b.record) return !a.record && !b.record;
  return SameRecordSchema(*a.record, *b.record);
}

// Reads (and prints) declared-fields bodies and values by their stored wires.
class SchemaReader {
 public:
  // The archive and contents are held by reference and must outlive the reader. os may be null, in
  // which case values are consumed without printing.
  SchemaReader(InputArchive& ar, xostream* os, SchemaReferencePrinter printReference,
               SchemaRecordContents& contents)
      : ar_(ar), os_(os), printReference_(printReference), contents_(contents) {}

  // A body; the outermost one (`className` given) prints as an object, the others inline.
  void Body(const RecordSchema* schema, const xstring* className, int depth) {
    if (depth > kMaxRecordSchemaDepth) {
      throw NorvSystemException("Damaged declared record: records nested too deep");
    }
    // The body has its own field count; each field is a 4-byte key, its wire, then the value.
    const std::uint32_t count = ar_.ReadVarUint32();
    // The outermost body prints as 'Name {', then one '  a = 1' line per field, then '}'. A nested
    // body prints inline as '{ a = 1, b = 2 }', or '{ }' when empty.
    if (os_ != nullptr) *os_ << (className != nullptr ? *className + " {\n" : xstring("{"));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t key = ar_.ReadFixed32();
      const detail::FieldWire wire = detail::ReadFieldWire(ar_);
      const FieldSchema* field = schema != nullptr ? schema->Find(key) : nullptr;
      // A field the schema knows answers by its flag; an unknown one is judged by scanning its
      // wire for opaque values.
      if (field != nullptr ? (field->flags & FieldSchema::kOpaqueReferences) != 0
                           : HasOpaque(wire)) {
        contents_.opaqueReferences = true;
      }
      if (os_ != nullptr) {
        if (className != nullptr) {
          *os_ << "  ";
        } else {
          *os_ << (i == 0 ? " " : ", ");
        }
        if (field != nullptr) {
          *os_ << field->name;
        } else {
          // An unknown key prints as hex, e.g. key 0x1a2b prints as #00001a2b; nine characters and
          // the terminator fit the buffer.
          char text[16];
          std::snprintf(text, sizeof text, "#%08x", key);
          *os_ << text;
        }
        *os_ << " = ";
      }
      // The nested schema is passed down, so records inside vectors or sets also print with field
      // names; a null schema makes every key unknown.
      Value(wire, 0, field != nullptr ? field->record.get() : nullptr, depth);
      if (os_ != nullptr && className != nullptr) *os_ << "\n";
    }
    if (os_ != nullptr) *os_ << (className != nullptr ? "}" : " }");
  }

 private:
  template <class T>
  void Fixed() {
    T v;
    // Values are stored as raw little-endian bytes and copied whole; the static_assert in Value
    // ensures the host order matches.
    std::memcpy(&v, ar_.Require(sizeof v), sizeof v);
    ar_.Skip(sizeof v);
    if (os_ != nullptr) detail::PrintValue(*os_, v);
  }

  void Value(const detail::FieldWire& wire, std::size_t at, const RecordSchema* nested,
             int depth) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored values are little-endian");
    // at indexes the current wire code, and wrapper codes move to at + 1 for their element. For
    // example, wire [vector, int32] reads a count, then that many 4-byte integers.
    const std::uint8_t code = wire.bytes[at];
    switch (static_cast<EFieldWire>(code)) {
      case EFieldWire::kInt8: return Fixed<std::int8_t>();
      case EFieldWire::kInt16: return Fixed<std::int16_t>();
      case EFieldWire::kInt32: return Fixed<std::int32_t>();
      case EFieldWire::kInt64: return Fixed<std::int64_t>();
      case EFieldWire::kUint8: return Fixed<std::uint8_t>();
      case EFieldWire::kUint16: return Fixed<std::uint16_t>();
      case EFieldWire::kUint32: return Fixed<std::uint32_t>();
      case EFieldWire::kUint64: return Fixed<std::uint64_t>();
      case EFieldWire::kFloat: return Fixed<float>();
      case EFieldWire::kDouble: return Fixed<double>();
      case EFieldWire::kBool: {
        const bool v = ar_.ReadByte() != 0;
        if (os_ != nullptr) detail::PrintValue(*os_, v);
        return;
      }
      case EFieldWire::kString: {
        const std::uint32_t n = ar_.ReadVarUint32();
        const char* p = reinterpret_cast<const char*>(ar_.Require(n));
        if (os_ != nullptr) detail::PrintValue(*os_, xstring(p, n));
        ar_.Skip(n);
        return;
      }
      case EFieldWire::kReference: {
        detail::PrefWords words{0, nullptr, nullptr};
        DeserialisePrefVariable(ar_, &words);
        // oid 0 is the null reference: it prints as null and is not added to references.
        if (words.oid != 0) contents_.references.push_back(words.oid);
        if (os_ == nullptr) return;
        if (words.oid == 0) {
          *os_ << "null";
        } else if (printReference_ != nullptr) {
          printReference_(*os_, words.oid);
        } else {
          os_->put(static_cast<std::uint64_t>(words.oid));
        }
        return;
      }
      // An enum value is stored by the wire code that follows the enum code.
      case EFieldWire::kEnum:
        return Value(wire, at + 1, nested, depth);
      case EFieldWire::kVector:
      case EFieldWire::kSet: {
        // Vectors and sets share one layout, a count followed by each element read by the next
        // wire code; only the brackets differ.
        const bool vector = code == static_cast<std::uint8_t>(EFieldWire::kVector);
        const std::uint32_t n = ar_.ReadVarUint32();
        // Every stored value takes a byte at least.
        if (n > ar_.Remaining()) ar_.ThrowOverrun(n);
        if (os_ != nullptr) *os_ << (vector ? '[' : '{');
        for (std::uint32_t i = 0; i < n; ++i) {
          if (os_ != nullptr && i != 0) *os_ << ", ";
          Value(wire, at + 1, nested, depth);
        }
        if (os_ != nullptr) *os_ << (vector ? ']' : '}');
        return;
      }
      case EFieldWire::kRecord:
        // A record value is a whole body with its own count, read with the field's nested schema
        // one level deeper.
        return Body(nested, nullptr, depth + 1);
      case EFieldWire::kOpaque: {
        // Opaque values are length-prefixed and skipped; only their size is shown.
        const std::uint32_t n = ar_.ReadVarUint32();
        ar_.Require(n);
        ar_.Skip(n);
        if (os_ != nullptr) *os_ << "<opaque, " << static_cast<unsigned>(n) << " bytes>";
        return;
      }
    }
    // ReadFieldWire accepts only the codes above.
    throw NorvSystemException("Damaged declared record: unknown field wire type " +
                              std::to_string(code));
  }

  InputArchive& ar_;
  xostream* os_;
  SchemaReferencePrinter printReference_;
  SchemaRecordContents& contents_;
};

}  // namespace

void SerialiseRecordSchema(Archive& ar, const RecordSchema& schema) { Serialise(ar, schema); }

std::shared_ptr<const RecordSchema> DeserialiseRecordSchema(InputArchive& ar) {
  return Deserialise(ar, 0);
}

// The comparison is order-sensitive: the same fields in a different order compare unequal.
bool SameRecordSchema(const RecordSchema& a, const RecordSchema& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (!SameField(a.fields[i], b.fields[i])) return false;
  }
  return true;
}

// Starts from a copy of stored. Each declared field replaces, in place, the stored field with its
// key, or is appended if its key is new; stored-only fields stay. For example, stored [a, b] with
// declared [b', c], where b' shares b's key, gives [a, b', c].
std::shared_ptr<const RecordSchema> MergeRecordSchemas(const RecordSchema& stored,
                                                       const RecordSchema& declared) {
  auto merged = std::make_shared<RecordSchema>(stored);
  for (const FieldSchema& d : declared.fields) {
    FieldSchema* same = nullptr;
    // The scan does not stop at the first match, so if keys repeat, the last match is replaced.
    for (FieldSchema& f : merged->fields) {
      if (f.key == d.key) same = &f;
    }
    if (same == nullptr) {
      merged->fields.push_back(d);
      continue;
    }
    FieldSchema next = d;
    // Nested schemas merge recursively when both sides have one; otherwise the declared field's
    // nested schema, possibly null, is kept.
    if (same->record && d.record) next.record = MergeRecordSchemas(*same->record, *d.record);
    *same = std::move(next);
  }
  return merged;
}

SchemaRecordContents ReadRecordBySchema(InputArchive& ar, const RecordSchema& schema,
                                        const xstring& className, xostream* os,
                                        SchemaReferencePrinter printReference) {
  const std::uint8_t format = ar.ReadByte();
  // The record begins with a format byte, and only the declared format is read here.
  if (format != kDeclaredRecordFormat) detail::ThrowRecordFormat(className.c_str(), format);
  SchemaRecordContents contents;
  SchemaReader(ar, os, printReference, contents).Body(&schema, &className, 0);
  return contents;
}

}  // namespace norv
