#pragma once
// Stored schemas of declared types (RecordSchema, declared_fields.h): their stored form, and
// the reading of a declared-fields record by its schema alone, for a program that does not
// have the class (the store keeps the schema of every declared class it stores; zo-store reads
// those records with it).
//
// Stored form of a schema:
//   schema := count:var32 field*count
//   field  := name key:fixed32 wire flags:u8 [schema]
//   name   := length:var32 bytes
// `key` is FieldKey(name), `wire` a field wire as a record stores it, `flags` the bits of
// FieldSchema::Flags; the nested schema follows exactly when the wire's innermost type is
// kRecord (a record, or a vector or set of records).
//
// Invariants:
//   1. DeserialiseRecordSchema reads back what SerialiseRecordSchema wrote (SameRecordSchema),
//      and accepts nothing else: each key is FieldKey of its name, keys are distinct, wires are
//      well-formed, no unknown flag bit, at most kMaxRecordSchemaDepth schemas nested.
//   2. MergeRecordSchemas keeps every field of the stored schema (records written by earlier
//      versions of the class still name them) and takes the declared version of each field it
//      declares.
//   3. ReadRecordBySchema reads each field by the wire the record stores (invariant 1 of
//      declared_fields.h), so it reads the records of every version of the class; the schema
//      only names the fields. A field whose key the schema lacks is shown as #<key in hex>.

#include <cstdint>
#include <memory>

#include "zoObject/declared_fields.h"
#include "zoUtils/archive.h"
#include "zoUtils/export.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/xostream.h"
#include "zoUtils/xvector.h"

namespace norv {

// Schemas nested deeper than this (value types inside value types) are refused as damaged.
constexpr int kMaxRecordSchemaDepth = 16;

// Stored schema bytes that do not decode: "Damaged field schema: <cause>".
class NORV_API BadRecordSchemaException : public NorvSystemException {
 public:
  explicit BadRecordSchemaException(const xstring& cause);
  ~BadRecordSchemaException() override;
};

NORV_API void SerialiseRecordSchema(Archive& ar, const RecordSchema& schema);
// Throws BadRecordSchemaException for bytes that break invariant 1, and
// InputArchiveOverrunException or BadVariableLengthException for bytes cut short.
NORV_API std::shared_ptr<const RecordSchema> DeserialiseRecordSchema(InputArchive& ar);

// Same fields, in the same order, with the same names, keys, wires, flags and nested schemas.
NORV_API bool SameRecordSchema(const RecordSchema& a, const RecordSchema& b);

// `stored` with each field of `declared` put in place of the stored field of its key (nested
// schemas merged alike), and the declared fields it lacks appended (invariant 2).
NORV_API std::shared_ptr<const RecordSchema> MergeRecordSchemas(const RecordSchema& stored,
                                                                const RecordSchema& declared);

// What a record read by its schema holds besides its values.
struct SchemaRecordContents {
  // The OID word of every non-null reference, in record order.
  xvector<std::uint64_t> references;
  // Some field holds references inside an opaque value (FieldSchema::kOpaqueReferences, or an
  // opaque value under a key the schema lacks): those are not in `references`.
  bool opaqueReferences = false;
};

// Prints a reference by the OID word it stores (never 0).
using SchemaReferencePrinter = void (*)(xostream& os, std::uint64_t oid);

// Reads one object record of the declared class `className` from its format byte to the end of
// its body, by `schema` (invariant 3). With `os`, prints it as PrintInstance prints an object
// of the class: "<className> {", one "<field> = <value>" line per stored field indented by two
// spaces, "}"; references through `printReference` (null: their OID word as a number), a null
// reference as "null", an opaque value as "<opaque, N bytes>". Reading references needs the
// reference hooks (type_ops.h). Throws NorvSystemException for a record of another format or
// an unknown wire, InputArchiveOverrunException for one cut short; the caller checks that the
// record ends where the body does.
NORV_API SchemaRecordContents ReadRecordBySchema(InputArchive& ar, const RecordSchema& schema,
                                                 const xstring& className, xostream* os,
                                                 SchemaReferencePrinter printReference = nullptr);

}  // namespace norv
