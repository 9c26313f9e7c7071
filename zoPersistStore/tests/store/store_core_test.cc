// The store frame, the root store record and the class-id and type-ops maps.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "store/root_persist_store_object.h"
#include "store_test_util.h"
#include "zoObject/type_ops.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/schema.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

using test::ClassInfo;
using test::ReadRaw;
using test::TempDir;
using test::WriteRaw;

// The root record a new store writes, nine bytes: schema 2, an empty class-id map (its schema 1
// and count 0), OidHigh 1 in four bytes, and an empty type-ops map (schema 1, count 0), the same
// layout the record-format test spells out.
const std::string kEmptyRootRecord("\x02\x01\x00\x01\x00\x00\x00\x01\x00", 9);

// Every store in these tests opens through here, with startObjectDeletion off and the given
// class-name translation table; the default passes no table.
PersistStore* Open(const std::string& path, EOpenMode mode,
                   ClassNameTranslationTable* table = nullptr) {
  PersistStoreSettings settings;
  settings.SettranslationTable(table);
  settings.SetstartObjectDeletion(false);
  return OpenPersistStore(path.c_str(), mode, settings);
}

// what() gives a const char*, and EXPECT_EQ on two such pointers compares addresses, so the text
// is copied into a std::string to compare by content.
std::string MessageOf(const IException& e) { return e.what(); }

TEST(PersistStoreTest, NewStoreHoldsAnEmptyRootRecordAndDirectoryAndReopens) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* ps = Open(path, OM_CREATE_NEW);
  EXPECT_TRUE(ps->CreatedNew());
  EXPECT_EQ(ps->GetOidHighForOidAllocations(), 1u);
  // A fresh store has written only two elements, the root record (1,0) and the PSpace directory
  // (1,1).
  EXPECT_EQ(ps->GetLss()->GetStats().numSerialElements, 2);  // root record and directory
  EXPECT_EQ(ps->GetNumPersistableObjects(), 0);
  const OID a = ps->AllocateOid(1);
  EXPECT_EQ(a, OID(2, 1));  // (1,0) and (1,1) are reserved
  // The affiliate OID shares a's high part but must be a different id.
  const OID b = ps->AllocateAffiliateOid(a.GetLow());
  EXPECT_EQ(b.GetHigh(), 1u);
  EXPECT_NE(b, a);
  ps->Close();
  EXPECT_EQ(ReadRaw(path, Seid(1, 0)), kEmptyRootRecord);
  EXPECT_EQ(ReadRaw(path, Seid(1, 1)), std::string("\x01\x00", 2));  // schema 1, no PSpaces

  ps = Open(path, OM_OPEN_EXISTING);
  EXPECT_FALSE(ps->CreatedNew());
  EXPECT_EQ(ps->GetOidHighForOidAllocations(), 1u);
  // Reading the root record back must not mark it dirty; otherwise every open would rewrite it.
  EXPECT_FALSE(ps->GetRootObject().IsDirty());
  const std::int64_t commits = ps->GetLss()->GetStats().numCommits;
  ps->Close();
  ps = Open(path, OM_OPEN_EXISTING);  // opening writes nothing
  EXPECT_EQ(ps->GetLss()->GetStats().numCommits, commits);
  ps->Close();
}

TEST(PersistStoreTest, OpenFailuresLeaveNoStoreAndNoLock) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  // Opening a missing file and creating over an existing one both fail with FileException.
  EXPECT_THROW(Open(path, OM_OPEN_EXISTING), FileException);
  Open(path, OM_CREATE_NEW)->Close();
  EXPECT_THROW(Open(path, OM_CREATE_NEW), FileException);

  WriteRaw(path, Seid(1, 0), "<none>");
  try {
    Open(path, OM_OPEN_EXISTING);
    FAIL();
  } catch (const NorvSystemException& e) {
    EXPECT_EQ(MessageOf(e), "PersistStore is missing root object");
  }
  // The four damaged records are a valid one with an extra trailing byte, a valid one cut off
  // inside OidHigh, a class-id map that promises five names and holds none, and a count cut off
  // mid-encoding. Each must be rejected as corrupt rather than read partly.
  for (const std::string& bad :
       {kEmptyRootRecord + "x", kEmptyRootRecord.substr(0, 6), std::string("\x02\x01\x05", 3),
        std::string("\x02\x01\x80", 3)}) {  // the last is cut inside a compressed count
    WriteRaw(path, Seid(1, 0), bad);
    try {
      Open(path, OM_OPEN_EXISTING);
      FAIL() << "accepted a damaged root record";
    } catch (const NorvSystemException& e) {
      EXPECT_EQ(MessageOf(e), "PersistStore root object is corupt");
    }
  }
  // Only the leading schema byte changes, to 4, so the rest still parses and the open fails on the
  // version alone.
  WriteRaw(path, Seid(1, 0), std::string("\x04", 1) + kEmptyRootRecord.substr(1));
  EXPECT_THROW(Open(path, OM_OPEN_EXISTING), NorvSystemException);  // newer schema
  // The failed opens released the file: a writer can still open it.
  WriteRaw(path, Seid(1, 0), kEmptyRootRecord);
  Open(path, OM_OPEN_EXISTING)->Close();
}

TEST(PersistStoreTest, SchemaOneRecordReadsWithoutTypeOpsAndIsRewrittenAsSchemaTwo) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  Open(path, OM_CREATE_NEW)->Close();
  // A schema-1 root record holds a class-id map with the one name "A" and OidHigh 7, and has no
  // type-ops map after it.
  WriteRaw(path, Seid(1, 0),
           std::string("\x01\x01\x01\x01"
                       "A\x07\x00\x00\x00",
                       9));
  PersistStore* ps = Open(path, OM_OPEN_EXISTING);
  EXPECT_EQ(ps->GetOidHighForOidAllocations(), 7u);
  EXPECT_EQ(ps->GetRootObject().GetTypeOpsMap().GetNumEntries(), 0);
  ReflectedClass b(ClassInfo("B"));
  // "A" holds id 1, so the new class "B" gets id 2. Adding a name marks the record dirty, and that
  // forces it to be rewritten.
  EXPECT_EQ(ps->GetCid(b), 2);
  EXPECT_TRUE(ps->GetRootObject().IsDirty());
  ILssTransaction* txn = ps->GetLss()->OpenTransaction();
  // The rewrite uses the current layout: schema 2, both names, OidHigh 7 kept, and an empty
  // type-ops map appended.
  ps->WriteRootObjectIfDirty(*txn);
  txn->Close();
  EXPECT_FALSE(ps->GetRootObject().IsDirty());
  ps->Close();
  EXPECT_EQ(ReadRaw(path, Seid(1, 0)), std::string("\x02\x01\x02\x01"
                                                   "A\x01"
                                                   "B\x07\x00\x00\x00\x01\x00",
                                                   13));
}

TEST(PersistStoreTest, TranslationRenamesStoredClassesAndRewritesTheRecordOnce) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  Open(path, OM_CREATE_NEW)->Close();
  WriteRaw(path, Seid(1, 0),
           std::string("\x02\x01\x02\x01"
                       "A\x01"
                       "C\x01\x00\x00\x00\x01\x00",
                       13));

  // Two pairs rename "A"; the later one, to "B", is the one applied. "Q" matches no stored name
  // and is ignored.
  ClassNameTranslation pairs[] = {{"A", "X"}, {"Q", "R"}, {"A", "B"}};
  ClassNameTranslationTable table{pairs, 3};
  ReflectedClass renamed(ClassInfo("B"));
  // Opened for reading only, the store translates in memory and leaves its file as it is.
  for (EOpenMode readOnly : {OM_OPEN_EXISTING_READ_ONLY, OM_OPEN_EXISTING_SHARED_READ}) {
    PersistStore* reader = Open(path, readOnly, &table);
    // The stored "A" is translated to "B" in memory, so a class named "B" resolves to the id 1
    // stored for "A".
    EXPECT_EQ(reader->GetCid(renamed), 1);
    reader->Close();
    EXPECT_EQ(ReadRaw(path, Seid(1, 0)).substr(0, 7), std::string("\x02\x01\x02\x01"
                                                                  "A\x01"
                                                                  "C",
                                                                  7));
  }
  PersistStore* ps = Open(path, OM_OPEN_EXISTING, &table);
  EXPECT_EQ(ps->GetCid(renamed), 1);  // the later pair for "A" wins
  // The renamed record is already written by the end of the open, so nothing is left dirty.
  EXPECT_FALSE(ps->GetRootObject().IsDirty());
  const std::int64_t commits = ps->GetLss()->GetStats().numCommits;
  ps->Close();
  EXPECT_EQ(ReadRaw(path, Seid(1, 0)).substr(0, 7), std::string("\x02\x01\x02\x01"
                                                                "B\x01"
                                                                "C",
                                                                7));
  ps = Open(path, OM_OPEN_EXISTING, &table);  // nothing left to rename: no write
  EXPECT_EQ(ps->GetLss()->GetStats().numCommits, commits);
  ps->Close();

  // Renaming "B" to "C" would give two ids the same name, and the open refuses it.
  ClassNameTranslation clash[] = {{"B", "C"}};
  ClassNameTranslationTable clashTable{clash, 1};
  try {
    Open(path, OM_OPEN_EXISTING, &clashTable);
    FAIL();
  } catch (const RepeatedClassNameInCidMapException& e) {
    EXPECT_EQ(MessageOf(e), "Repeated class name C");
  }
}

TEST(CidMapTest, AssignsIdsByNameAndResolvesLazily) {
  CidMap map;
  ReflectedClass a(ClassInfo("A")), a2(ClassInfo("A")), b(ClassInfo("B"));
  bool added = false;
  // Ids start at 1 and are given in order of first request. Classes are matched by name, not by
  // class object.
  EXPECT_EQ(map.GetCid(a, added), 1);
  EXPECT_TRUE(added);
  EXPECT_EQ(map.GetCid(a2, added), 1);  // another class object of the same name
  EXPECT_FALSE(added);
  EXPECT_EQ(map.GetCid(b, added), 2);
  EXPECT_EQ(&map.GetReflectedClass(2), &b);
  // Valid ids here are only 1 and 2, so zero, one past the end and negatives are all rejected.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{3}, std::int64_t{-1}}) {
    try {
      map.GetReflectedClass(bad);
      FAIL();
    } catch (const BadCidException& e) {
      EXPECT_EQ(MessageOf(e), "Bad CID : " + std::to_string(bad));
    }
  }

  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    map.Serialise(ar);
  }
  CidMap read;
  InputArchive in(bytes.data(), bytes.size());
  // changed starts true so the check below shows that Deserialise clears it when no translation
  // applies.
  bool changed = true;
  read.Deserialise(in, nullptr, changed);
  EXPECT_FALSE(changed);
  // AtEnd confirms that Deserialise read exactly the bytes Serialise wrote.
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(read.GetNumEntries(), 2);
  // Unregistered names resolve through the registry, which does not know them.
  EXPECT_THROW(read.GetReflectedClass(1), IException);

  // A count that the remaining bytes cannot hold is damage, not a huge allocation.
  const std::string huge("\x01\xEF\xFF\xFF\xFF", 5);
  InputArchive hostile(huge.data(), huge.size());
  CidMap victim;
  EXPECT_THROW(victim.Deserialise(hostile, nullptr, changed), InputArchiveOverrunException);
}

// A schema of one-byte wires: {name, wire} pairs.
std::shared_ptr<const RecordSchema> SchemaOf(
    std::initializer_list<std::pair<const char*, EFieldWire>> fields) {
  // FieldSchema keys come from FieldKey of the name, and only reference fields get
  // kHoldsReferences, the same flag the record-format test shows for "next".
  auto schema = std::make_shared<RecordSchema>();
  for (const auto& [name, wire] : fields) {
    FieldSchema f;
    f.name = name;
    f.key = FieldKey(name);
    f.wire = detail::OneByte(wire);
    f.flags = wire == EFieldWire::kReference ? FieldSchema::kHoldsReferences : 0;
    schema->fields.push_back(f);
  }
  return schema;
}

ReflectedClassInfo DeclaredClassInfo(const std::string& name,
                                     std::shared_ptr<const RecordSchema> schema) {
  // A class becomes declared by carrying a record schema; ClassInfo alone leaves it null.
  ReflectedClassInfo info = ClassInfo(name);
  info.recordSchema = std::move(schema);
  return info;
}

TEST(CidMapTest, KeepsTheFieldSchemaOfEachDeclaredClassOverItsVersions) {
  CidMap map;
  const auto v1 = SchemaOf({{"x", EFieldWire::kInt64}, {"next", EFieldWire::kReference}});
  ReflectedClass a1(DeclaredClassInfo("A", v1)), a1again(DeclaredClassInfo("A", v1));
  bool changed = false;
  EXPECT_EQ(map.GetCid(a1, changed), 1);
  EXPECT_TRUE(changed);
  // The map keeps the very schema object it was given; the test compares pointers.
  EXPECT_EQ(map.GetFieldSchema(1), v1);
  map.GetCid(a1, changed);
  EXPECT_FALSE(changed);
  // A second class object with an equal schema does not count as a change.
  map.GetCid(a1again, changed);  // the same schema from another class object
  EXPECT_FALSE(changed);
  // A later version drops `next` and adds `y`: the stored schema keeps `next` for older records.
  ReflectedClass a2(DeclaredClassInfo("A", SchemaOf({{"x", EFieldWire::kInt64},
                                                      {"y", EFieldWire::kString}})));
  // The new version keeps id 1. Its schema is merged into the stored one: stored fields keep their
  // places and new ones go after them, giving x, next, y.
  EXPECT_EQ(map.GetCid(a2, changed), 1);
  EXPECT_TRUE(changed);
  ASSERT_EQ(map.GetFieldSchema(1)->fields.size(), 3u);
  EXPECT_EQ(map.GetFieldSchema(1)->fields[1].name, "next");
  EXPECT_EQ(map.GetFieldSchema(1)->fields[2].name, "y");
  ReflectedClass b(ClassInfo("B"));
  EXPECT_EQ(map.GetCid(b, changed), 2);
  // An undeclared class has no field schema, while an id past the table throws.
  EXPECT_EQ(map.GetFieldSchema(2), nullptr);
  EXPECT_THROW(map.GetFieldSchema(3), BadCidException);

  // The names, then the schemas, read back.
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    // The names and the field schemas are separate sections and must be read back in the same
    // order.
    map.Serialise(ar);
    map.SerialiseFieldSchemas(ar);
  }
  CidMap read;
  InputArchive in(bytes.data(), bytes.size());
  read.Deserialise(in, nullptr, changed);
  read.DeserialiseFieldSchemas(in);
  EXPECT_TRUE(in.AtEnd());
  ASSERT_NE(read.GetFieldSchema(1), nullptr);
  EXPECT_TRUE(SameRecordSchema(*read.GetFieldSchema(1), *map.GetFieldSchema(1)));
  EXPECT_EQ(read.GetFieldSchema(2), nullptr);
  // Ids beyond the class table or out of order are damage.
  for (const std::string& bad : {std::string("\x01\x01\x03\x00", 4),
                                 std::string("\x01\x02\x02\x00\x01\x00", 6)}) {
    InputArchive section(bad.data(), bad.size());
    EXPECT_THROW(read.DeserialiseFieldSchemas(section), BadRecordSchemaException);
  }

  // A version that writes its own bytes: no schema may claim the class's records any more.
  ReflectedClass own(ClassInfo("A"));
  map.GetCid(own, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(map.GetFieldSchema(1), nullptr);
  EXPECT_FALSE(map.HasFieldSchemas());
}

TEST(TypeOpsMapTest, IdsInOrderOfFirstUseAndLaterDuplicateWinsOnRead) {
  TypeOpsMap map;
  const auto i64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
  const auto str = ReflectionByteCodeValue::Builtin(EReflectionTag::kString);
  bool added = false;
  // Type-ops ids are given in order of first use, starting at 1.
  EXPECT_EQ(map.GetTypeOpsId(i64, BuiltinTypeOps(EReflectionTag::kInt64), added), 1);
  EXPECT_TRUE(added);
  EXPECT_EQ(map.GetTypeOpsId(str, BuiltinTypeOps(EReflectionTag::kString), added), 2);
  EXPECT_EQ(map.GetTypeOpsId(i64, BuiltinTypeOps(EReflectionTag::kInt64), added), 1);
  EXPECT_FALSE(added);
  EXPECT_EQ(*map.GetTypeOps(2).description, str);
  try {
    map.GetTypeOps(3);
    FAIL();
  } catch (const BadTypeOpsIdException& e) {
    EXPECT_EQ(MessageOf(e), "Bad TypeOpsId : 3");
  }

  // Three entries with the first description stored twice.
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    // A type-ops section built by hand: schema 1, count 3, then three descriptions with int64 both
    // first and last.
    SerialiseSchema(ar, 1);
    ar.WriteByte(3);
    i64.Serialise(ar);
    str.Serialise(ar);
    i64.Serialise(ar);
  }
  TypeOpsMap read;
  InputArchive in(bytes.data(), bytes.size());
  read.Deserialise(in);
  // On read, the later duplicate takes the description, so int64 now answers with id 3. Id 1 still
  // resolves to the built-in ops.
  EXPECT_EQ(read.GetTypeOpsId(i64, BuiltinTypeOps(EReflectionTag::kInt64), added), 3);
  EXPECT_FALSE(added);
  EXPECT_EQ(read.GetTypeOps(1).typeOps, &BuiltinTypeOps(EReflectionTag::kInt64));

  const auto unknown = ReflectionByteCodeValue::Named("app::NoSuchType");
  // An unknown named type still gets the next id, 4, with the ops passed in.
  EXPECT_EQ(read.GetTypeOpsId(unknown, BuiltinTypeOps(EReflectionTag::kInt64), added), 4);
  TypeOpsMap lazy;
  VectorOfByte bytes2;
  VectorOutputStream out2(bytes2);
  {
    Archive ar(&out2);
    read.Serialise(ar);
  }
  InputArchive in2(bytes2.data(), bytes2.size());
  // After a round trip only the description is stored, and no ops are known for that name, so id 4
  // cannot be resolved.
  lazy.Deserialise(in2);
  try {
    lazy.GetTypeOps(4);
    FAIL();
  } catch (const TypeOpsNotFoundException& e) {
    // rfind at position 0 checks that the message starts with the prefix; the type's name follows
    // it.
    EXPECT_EQ(MessageOf(e).rfind("TypeOps not found for ", 0), 0u);
  }
}

}  // namespace
}  // namespace norv
