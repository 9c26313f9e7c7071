// Writes the seed corpus of every fuzz target: records as the library writes them, and store
// file images made by zoLss. Usage: fuzz_make_seeds <dir>; writes <dir>/<target>/<n>.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fault_file.h"
#include "fuzz_check.h"
#include "fuzz_classes.h"
#include "fuzz_store.h"
#include "log_store.h"
#include "store/root_persist_store_object.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/store/thread_context.h"

using namespace norv;
using fuzz::Encode;

namespace {

// The output directory, set once by main before any seed is written.
std::string dir;

// Writes each seed to <dir>/<target>/<i>, with i counting from 0 in vector order. mkdir's result
// is ignored, so an existing directory is reused, and trunc replaces an older file of the same
// index. A failed write stops the run through NORV_FUZZ_CHECK.
void Seed(const std::string& target, const std::vector<std::string>& seeds) {
  const std::string d = dir + "/" + target;
  ::mkdir(d.c_str(), 0755);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream f(d + "/" + std::to_string(i), std::ios::binary | std::ios::trunc);
    f.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    NORV_FUZZ_CHECK(f.good());
  }
}

void Var(Archive& ar, std::uint32_t v) { SerialiseVariableLengthUint(ar, v); }
// A length prefix as a variable-length uint, then the raw bytes with no terminator.
void Name(Archive& ar, const std::string& s) {
  Var(ar, static_cast<std::uint32_t>(s.size()));
  ar.WriteBytes(s.data(), s.size());
}
OidDeque Deque(std::initializer_list<OID> oids) {
  OidDeque d;
  for (OID o : oids) d.push_back(o);
  return d;
}

void Records() {
  Seed("varint", {Encode([](Archive& ar) {
                    // Pairs on either side of 2^7, 2^14, 2^21 and 2^28, plus 0 and the largest
                    // 32-bit value, so the encoder is seeded at each width change.
                    for (std::uint32_t v : {0u, 127u, 128u, 16383u, 16384u, (1u << 21) - 1,
                                            1u << 21, (1u << 28) - 1, 1u << 28, 0xFFFFFFFFu}) {
                      Var(ar, v);
                    }
                    ar.WriteByte(kVariableLengthMarker);
                  }),
                  std::string("\xF0\x00\x00\x00\x01", 5)});
  Seed("oid", {Encode([](Archive& ar) {
         // Includes the null OID and one with both words at their maximum.
         for (OID o : {OID(), OID(1, 1), OID(0xFFFFFFFF, 0xFFFFFFFF), OID(200, 3), OID(0, 7)}) {
           SerialiseOid(ar, o);
         }
       })});
  // Schema 1, then a count and that many name/OID pairs. The second seed is the same layout with a
  // count of 0.
  Seed("pspace_directory", {Encode([](Archive& ar) {
                              SerialiseSchema(ar, 1);
                              Var(ar, 2);
                              Name(ar, "a");
                              SerialiseOid(ar, OID(1, 1000));
                              Name(ar, "main");
                              SerialiseOid(ar, OID(7, 1001));
                            }),
                            Encode([](Archive& ar) {
                              SerialiseSchema(ar, 1);
                              Var(ar, 0);
                            })});
  // Two name/OID pairs, the second naming the null OID, followed by one more OID.
  Seed("named_roots", {Encode([](Archive& ar) {
         SerialiseSchema(ar, 1);
         Var(ar, 2);
         Name(ar, "customers");
         SerialiseOid(ar, OID(3, 1000));
         Name(ar, "orders");
         SerialiseOid(ar, OID());
         SerialiseOid(ar, OID(4, 1000));
       })});
  // Schema 1 writes two deques, here full and then both empty. Schema 2 adds a byte of 1 and a
  // third deque after the first two.
  Seed("deletion_queue", {Encode([](Archive& ar) {
                            SerialiseSchema(ar, 1);
                            ar << Deque({OID(5, 1000), OID(6, 1000)}) << Deque({OID(9, 1001)});
                          }),
                          Encode([](Archive& ar) {
                            SerialiseSchema(ar, 1);
                            ar << Deque({}) << Deque({});
                          }),
                          Encode([](Archive& ar) {
                            SerialiseSchema(ar, 2);
                            ar << Deque({OID(5, 1000)}) << Deque({});
                            ar.WriteByte(1);
                            ar << Deque({OID(6, 1000), OID(7, 1000)});
                          })});
  Seed("oid_deque", {Encode([](Archive& ar) {
         ar << Deque({OID(1, 2), OID(), OID(300000, 70000)}) << Deque({}) << Deque({OID(8, 8)});
       })});

  OidSpaceMap map;
  Guid g1;
  Guid g2;
  // Two GUIDs with distinct byte patterns, so the map holds two different spaces.
  for (int i = 0; i < 16; ++i) {
    g1.bytes[i] = static_cast<std::uint8_t>(i + 1);
    g2.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  map.Add(1000, g1);
  map.Add(1001, g2);
  Seed("oid_space_map", {Encode([&](Archive& ar) {
         map.Serialise(ar);
         // Announce remote high 5 as g1 (known) and 6 as a new space, then
         // OIDs under both and the null OID.
         ar.WriteByte(kVariableLengthMarker);
         Var(ar, 5);
         ar.WriteBytes(g1.bytes, 16);
         Var(ar, 42);
         ar.WriteByte(kVariableLengthMarker);
         Var(ar, 6);
         // Differs from g1 and g2 in its first byte.
         Guid g3;
         g3.bytes[0] = 0x77;
         ar.WriteBytes(g3.bytes, 16);
         Var(ar, 43);
         Var(ar, 5);
         Var(ar, 44);
         Var(ar, 0);
       })});

  // Every field of the note is set to a non-default value, so the object_record seed exercises
  // each of its field kinds.
  fuzz::FuzzStore& env = fuzz::FuzzStore::Get();
  PersistStore& store = fuzz::RegisterFuzzClasses(env.store());
  auto* note = fuzz::FuzzNote::New(env.cspace());
  note->text = "hello";
  note->next.SetOid(OID(3, 1000));
  note->number = 0x0102030405060708ull;
  note->oids = Deque({OID(1, 1000), OID(2, 1000)});
  auto* empty = fuzz::FuzzEmpty::New(env.cspace());
  // The records of a tree of 64-bit integers and of a string set, large enough for internal
  // nodes, as the PSpace writes them.
  fuzz::RegisterBTreeTypes(store);
  {
    CSpaceLock lock(env.cspace(), CSLM_WRITE);
    const ReflectionByteCodeValue i64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
    const ReflectionByteCodeValue str = ReflectionByteCodeValue::Builtin(EReflectionTag::kString);
    const ReflectionByteCode i64bc = i64.AsReflectionByteCode();
    BPlusTree* numbers = BPlusTree::New(env.cspace(), BTreeTypeInfo::ForTypes(i64bc, &i64bc));
    BPlusTree* names =
        BPlusTree::New(env.cspace(), BTreeTypeInfo::ForTypes(str.AsReflectionByteCode(), nullptr));
    for (std::int64_t k = 0; k < 150; ++k) {
      numbers->Insert(&k, &k, false);
      xstring name = "name-" + std::to_string(k);
      names->Insert(&name);
    }
    env.pspace().AddRoot("numbers", numbers->AsIPersistable());
    env.pspace().AddRoot("names", names->AsIPersistable());
    // The PSpace writes its dirty objects into an in-memory store. Its records are then filtered
    // by the class id that starts each record, keeping only tree and node records.
    MemoryLss* sink = new MemoryLss();
    ILssTransaction* txn = sink->OpenTransaction();
    env.pspace().WriteDirtyObjectsToLss(*txn);
    txn->Close();
    env.pspace().OnGroupCommitted();
    std::vector<std::string> nodes;
    for (const std::string& record : sink->Elements()) {
      InputArchive ar(record.data(), record.size());
      const std::int64_t cid = ar.ReadVarUint32();
      if (cid == store.GetCid(BPlusTree::Class()) || cid == store.GetCid(LeafNode::Class()) ||
          cid == store.GetCid(InternalNode::Class())) {
        nodes.push_back(record);
      }
    }
    // Close deletes the MemoryLss, so `sink` must not be used after this line.
    sink->Close();
    // At least four records are required; at most eight are kept.
    NORV_FUZZ_CHECK(nodes.size() >= 4);
    if (nodes.size() > 8) nodes.resize(8);
    Seed("btree_node", nodes);
  }
  // A populated object, an object with no fields, and the null object.
  Seed("object_record",
       {Encode([&](Archive& ar) { store.DynCreateSerialise(ar, note->AsIPersistable()); }),
        Encode([&](Archive& ar) { store.DynCreateSerialise(ar, empty->AsIPersistable()); }),
        Encode([&](Archive& ar) { store.DynCreateSerialise(ar, nullptr); })});

  // The root record of the store, with the classes' ids in it and the field schema of the
  // declared one.
  MemoryLss* lss = new MemoryLss();
  ILssTransaction* txn = lss->OpenTransaction();
  RootPersistStoreObject root;
  bool added = false;
  // Each class is given an id in the order asked; `added` is not read.
  root.GetCidMap().GetCid(fuzz::FuzzNote::Class(), added);
  root.GetCidMap().GetCid(fuzz::FuzzEmpty::Class(), added);
  root.GetCidMap().GetCid(fuzz::FuzzDeclared::Class(), added);  // a field-schema section
  root.SetOidHighForOidAllocations(1000);
  root.MarkDirty();
  root.WriteIfDirty(*txn);
  txn->Close();
  std::string rootRecord;
  // Get returns false when the root record was not written, which stops the run.
  NORV_FUZZ_CHECK(lss->Get(RootPersistStoreObject::kSeid, rootRecord));
  // Close deletes the MemoryLss.
  lss->Close();
  // The second seed is hand-built: two schema values, a count of 1, the name "a", then a fixed
  // 32-bit 3.
  Seed("root_record", {rootRecord, Encode([](Archive& ar) {
                         SerialiseSchema(ar, 1);
                         SerialiseSchema(ar, 1);
                         Var(ar, 1);
                         Name(ar, "a");
                         ar.WriteFixed32(3);
                       })});
}

// Store file images with 4096-byte segments, after a few transactions: closed (a checkpoint
// covers everything), and as a crash before Close leaves them (the log after the checkpoint is
// replayed). The first byte
// holds the target's options: repair checksums (1), open writable (2).
void Images() {
  LssSettings s;
  s.flushTimeMilliSec = 0;
  s.cleanerUtilisationPercent = 0;
  s.segmentSize = 4096;
  s.numSegmentsPerCheckPoint = 2;
  std::vector<std::string> images;
  // Variant 0 runs 3 transactions and closes; variant 1 runs 3 and only flushes; variant 2 runs 12
  // and only flushes.
  for (int variant = 0; variant < 3; ++variant) {
    auto disk = std::make_shared<FaultDisk>();
    bool created = false;
    ILogStructuredStore* lss =
        OpenLssOnFile(std::make_unique<FaultFile>(disk), false, false, s, created);
    const SeidHigh high = lss->AllocateSeidHigh();
    const int txns = variant == 2 ? 12 : 3;
    for (int t = 0; t < txns; ++t) {
      ILssTransaction* txn = lss->OpenTransaction();
      for (int e = 0; e < 3; ++e) {
        // The low part is 1 + e + t % 4, so it ranges from 1 to 6. For example, t = 5 and e = 2
        // give low 4. Later transactions therefore overwrite earlier elements. Element sizes are
        // 20, 170 and 320 bytes, filled with 'a' + t.
        ICloseableOutputStream* out = txn->WriteSerialElement(Seid(high, 1 + e + t % 4));
        const std::string bytes(static_cast<std::size_t>(20 + 150 * e), static_cast<char>('a' + t));
        out->WriteStream(bytes.data(), static_cast<ssize_t>(bytes.size()));
        out->Close();
      }
      // Transactions t = 2, 5, 8 and 11 delete low 2.
      if (t % 3 == 2) txn->DeleteSerialElement(Seid(high, 2));
      txn->Close();
    }
    if (variant == 0) {
      lss->Close();
    } else {
      lss->FlushToDisk();
    }
    std::string image;
    {
      std::lock_guard<std::mutex> g(disk->mu);
      image = disk->current;
    }
    // For the flushed variants, Close runs only after the copy, so the image lacks what Close
    // writes.
    if (variant != 0) lss->Close();
    // Each image is seeded twice, with option bytes 1 and 3, giving 6 seeds in all.
    images.push_back(std::string("\x01", 1) + image);
    images.push_back(std::string("\x03", 1) + image);
  }
  Seed("lss_open", images);
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  ::mkdir(dir.c_str(), 0755);
  Records();
  Images();
  return 0;
}
