// OID spaces: the map of one store, its record, and OIDs carried from one store to another by an
// OidHighWriter and an OidHighReader, including streams that lie.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "identity/oid_high_reader.h"
#include "identity/oid_high_writer.h"
#include "pspace/pspace_test_util.h"
#include "zoPersistStore/identity/oid_space_map.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

Guid MakeGuid(std::uint8_t seed) {
  Guid g;
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return g;
}

// Collects trace messages while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    previous_ = TracerX::SetSink([this](const xstring& m) { text += m.c_str(); });
  }
  ~TraceCapture() { TracerX::SetSink(previous_); }
  std::string text;

 private:
  TracerX::Sink previous_;
};

std::vector<std::uint8_t> Bytes(const std::function<void(Archive&)>& write,
                                IItemSerialiser* s = nullptr) {
  VectorOfByte bytes;
  {
    VectorOutputStream out(bytes);
    Archive ar(&out, s);
    write(ar);
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(OidSpaceMapTest, EntriesAreNeverReplacedAndTheRecordRoundTrips) {
  OidSpaceMap map;
  Guid out = MakeGuid(9);
  EXPECT_EQ(map.GetOidHigh(MakeGuid(1)), 0u);
  EXPECT_FALSE(map.GetOidSpaceGuid(7, out));
  EXPECT_EQ(out, MakeGuid(9));

  map.Add(7, MakeGuid(1));
  map.Add(7, MakeGuid(1));
  map.Add(7, MakeGuid(2));  // 7 keeps its GUID; the new GUID still leads to 7
  map.Add(3, MakeGuid(3));
  EXPECT_EQ(map.size(), 2);
  ASSERT_TRUE(map.GetOidSpaceGuid(7, out));
  EXPECT_EQ(out, MakeGuid(1));
  EXPECT_EQ(map.GetOidHigh(MakeGuid(2)), 7u);
  xvector<std::uint32_t> delta;
  map.SwapOutOidHighsDelta(delta);
  EXPECT_EQ(delta, (xvector<std::uint32_t>{7, 7, 7, 3}));

  EXPECT_EQ(Bytes([](Archive& ar) { OidSpaceMap().Serialise(ar); }),
            (std::vector<std::uint8_t>{1, 0}));
  const std::vector<std::uint8_t> record = Bytes([&](Archive& ar) { map.Serialise(ar); });
  ASSERT_EQ(record.size(), 2u + 2 * 20);
  EXPECT_EQ(record[2], 3u);  // ascending OidHigh, little-endian
  OidSpaceMap back;
  InputArchive in(record.data(), record.size());
  back.Deserialise(in);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(back.size(), 2);
  EXPECT_EQ(back.GetOidHigh(MakeGuid(1)), 7u);
  EXPECT_EQ(back.GetOidHigh(MakeGuid(2)), 0u);  // only the stored direction comes back

  // A count larger than the record is refused before anything is read.
  std::vector<std::uint8_t> lying = Bytes([](Archive& ar) {
    SerialiseVariableLengthUint(ar, 1);
    SerialiseVariableLengthUint(ar, 1000000);
  });
  InputArchive bad(lying.data(), lying.size());
  EXPECT_THROW(back.Deserialise(bad), InputArchiveOverrunException);
  EXPECT_EQ(back.size(), 2);
  // The null GUID names no OID space: never added, and a record holding it is refused.
  EXPECT_THROW(map.Add(5, Guid()), NorvSystemException);
  EXPECT_EQ(map.size(), 2);
  std::vector<std::uint8_t> nullGuid = record;
  std::fill(nullGuid.end() - 16, nullGuid.end(), std::uint8_t{0});
  OidSpaceMap refused;
  InputArchive nullIn(nullGuid.data(), nullGuid.size());
  EXPECT_THROW(refused.Deserialise(nullIn), NorvSystemException);
  EXPECT_EQ(refused.size(), 0);

  StringStream text;
  text << back;
  EXPECT_EQ(std::string(text.str().c_str()).rfind("OidSpaceMap\n    {(00000003,", 0), 0u)
      << text.str().c_str();
}

TEST(OidHighStreamTest, WriterAnnouncesEachSpaceOnceAndReaderRefusesWhatNamesNoSpace) {
  TempDir dir;
  PersistStore* store = OpenStore(dir.File("r.lss"), OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("main", OM_CREATE_NEW);
  OidSpaceMap sender;
  sender.Add(5, MakeGuid(50));
  OidHighWriter writer(&sender);
  const OID a(11, 5), b(12, 5);
  std::vector<std::uint8_t> first = Bytes([&](Archive& ar) { ar << a << OID() << b; }, &writer);
  std::vector<std::uint8_t> second = Bytes([&](Archive& ar) { ar << b; }, &writer);
  EXPECT_EQ(writer.GetNumGuidsSent(), 1);
  EXPECT_EQ(first[0], 0xFF);
  EXPECT_EQ(second.size(), 2u);  // plain high and low: announced in the first archive

  OidSpaceMap receiver;
  OidHighReader reader(&receiver);
  std::vector<OID> got(4);
  {
    DeclareThreadPSpace context(ps);
    InputArchive in1(first.data(), first.size());
    InputArchive in2(second.data(), second.size());
    for (int i = 0; i < 3; ++i) reader.DeserialiseOid(in1, got[static_cast<std::size_t>(i)]);
    reader.DeserialiseOid(in2, got[3]);
    EXPECT_TRUE(in1.AtEnd());
  }
  const OidHigh local = receiver.GetOidHigh(MakeGuid(50));
  EXPECT_NE(local, 0u);
  EXPECT_NE(local, 5u);  // a new high word of the receiving store
  EXPECT_EQ(got[0], OID(11, local));
  EXPECT_TRUE(got[1].IsNull());
  EXPECT_EQ(got[3], OID(12, local));
  EXPECT_EQ(reader.GetNumGuidsSent(), 1);

  // A plain high word never announced: the trace line, and no OID at all.
  {
    TraceCapture trace;
    OidHighReader fresh(&receiver);
    InputArchive in(second.data(), second.size());
    OID oid;
    EXPECT_THROW(fresh.DeserialiseOid(in, oid), NorvSystemException);
    EXPECT_EQ(trace.text,
              "OidHighConversionMap: *** ERROR : Received unknown remote OidHigh = "
              "00000005\n");
  }
  // Records naming no OID space: the null GUID (what a writer sends for a high word its map
  // lacks, after its own trace line), and the high word 0.
  {
    TraceCapture trace;
    OidHighWriter blind(&sender);
    std::vector<std::uint8_t> unknown = Bytes([&](Archive& ar) { ar << OID(1, 77); }, &blind);
    EXPECT_NE(trace.text.find("ERROR: Cannot find OidHigh = 0000004D\n"), std::string::npos)
        << trace.text;
    std::vector<std::uint8_t> zero = {0xFF, 0};
    for (int i = 0; i < 16; ++i) zero.push_back(1);
    zero.push_back(3);
    for (const auto& bytes : {unknown, zero}) {
      DeclareThreadPSpace context(ps);
      OidHighReader r(&receiver);
      InputArchive in(bytes.data(), bytes.size());
      OID oid;
      EXPECT_THROW(r.DeserialiseOid(in, oid), NorvSystemException);
    }
    EXPECT_EQ(receiver.size(), 1);
  }
  store->Close();
}

TEST(OidHighStreamTest, ObjectsCarriedToAnotherStoreKeepTheirIdentities) {
  TempDir dir;
  Guid senderSpace;
  std::vector<std::uint8_t> stream;
  std::vector<OID> sent;
  {
    // Sender: a chain of three Nodes; its map knows the store's own high word.
    PersistStore* store = OpenStore(dir.File("a.lss"), OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("a", OM_CREATE_NEW);
    OidSpaceMap map;
    senderSpace = CreateGuid();
    map.Add(store->GetOidHighForOidAllocations(), senderSpace);
    OidHighWriter writer(&map);
    auto in = std::make_unique<InPSpace>(ps);
    Node* head = NewNode(1, NewNode(2, NewNode(3)));
    ps->AddRoot("head", head->AsIPersistable());
    ps->MakeReachableObjectsPersist(head->AsIPersistable());
    // Each object: its OID, then its record's length and bytes; everything through the writer.
    stream = Bytes(
        [&](Archive& ar) {
          for (Node* n = head; n != nullptr; n = n->next ? n->next.Get() : nullptr) {
            sent.push_back(OID::FromValue(n->GetOid()));
            writer.SerialiseOid(ar, sent.back());
            const std::vector<std::uint8_t> record = Bytes(
                [&](Archive& r) { store->DynCreateSerialise(r, n->AsIPersistable()); }, &writer);
            SerialiseVariableLengthUint(ar, record.size());
            ar.WriteBytes(record.data(), record.size());
          }
        },
        &writer);
    EXPECT_EQ(writer.GetNumGuidsSent(), 1);
    in.reset();
    store->Close();
  }
  std::vector<OID> received;
  {
    PersistStore* store = OpenStore(dir.File("b.lss"), OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("b", OM_CREATE_NEW);
    auto in = std::make_unique<InPSpace>(ps);
    OidSpaceMap* map = OidSpaceMap::New(nullptr);
    ps->AddRoot("oid spaces", map->AsIPersistable());
    // Class ids are per store; Node is the first class of both.
    ASSERT_EQ(store->GetCid(Node::Class()), 1);
    OidHighReader reader(map);
    SetThreadOidHighDeserialiser(&reader);
    InputArchive ar(stream.data(), stream.size());
    while (!ar.AtEnd()) {
      OID oid;
      reader.DeserialiseOid(ar, oid);
      std::uint32_t size = 0;
      DeserialiseVariableLengthUint(ar, size);
      const std::uint8_t* start = ar.Require(size);
      ar.SetPosition(start + size);
      InputArchive begin(start, size);
      InputArchive stop(start, size);
      stop.SetPosition(start + size);
      ptr<IPersistable> obj;
      store->DynCreateDeserialise(begin, stop, obj, OID(), true);
      ASSERT_TRUE(ps->MakeObjectPersistWithGivenOID(obj, oid, false));
      received.push_back(oid);
    }
    SetThreadOidHighDeserialiser(nullptr);
    in.reset();
    store->Close();
  }
  ASSERT_EQ(received.size(), 3u);
  PersistStore* store = OpenStore(dir.File("b.lss"), OM_OPEN_EXISTING);
  PSpace* ps = store->OpenPSpace("b", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    OidSpaceMap* map = ps->GetRoot("oid spaces").As<OidSpaceMap>();
    const OidHigh local = map->GetOidHigh(senderSpace);
    ASSERT_NE(local, 0u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(received[i], OID(sent[i].GetLow(), local));
      Node* n = ps->BindObject(received[i]).As<Node>();
      EXPECT_EQ(n->value, static_cast<std::int64_t>(i + 1));
      if (i + 1 < 3) {
        EXPECT_EQ(n->next.Get(), ps->BindObject(received[i + 1]).As<Node>());
      }
    }
  }
  store->Close();
}

}  // namespace
}  // namespace norv

namespace norv {
namespace {

// A stored map learns OID spaces on one thread while the store writes it on others. Its changes
// need its PSpace's space lock (the writer clears the map's dirty flag under it): without the
// lock a change is refused before anything changes; with it, nothing learned is lost.
TEST(OidSpaceMapTest, AStoredMapChangesOnlyUnderItsSpaceLockAndLosesNothing) {
  TempDir dir;
  const std::string path = dir.File("m.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW, true);
  store->SetDosPeriod(1);
  PSpace* ps = store->OpenPSpace("m", OM_CREATE_NEW);
  OidSpaceMap* map = nullptr;
  {
    InPSpace in(ps);
    map = OidSpaceMap::New(nullptr);
    ps->AddRoot("oid spaces", map->AsIPersistable());
  }
  constexpr int kSpaces = 300;
  const auto guid = [](int i) {
    Guid g = MakeGuid(1);
    g.bytes[0] = static_cast<std::uint8_t>(i);
    g.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    return g;
  };
  std::thread learner([&] {
    DeclareThreadPSpace context(ps);
    try {
      map->GetOrCreateOidHigh(guid(kSpaces));
      ADD_FAILURE() << "a change without the space lock was accepted";
    } catch (const NorvSystemException& e) {
      EXPECT_NE(std::string(e.what()).find("PSpace \"m\""), std::string::npos) << e.what();
    }
    EXPECT_THROW(map->Add(7, guid(kSpaces)), NorvSystemException);
    EXPECT_EQ(map->GetOidHigh(guid(kSpaces)), 0u);  // reading needs no lock
    for (int i = 0; i < kSpaces; ++i) {
      InPSpace in(ps);
      map->GetOrCreateOidHigh(guid(i));
    }
  });
  for (int i = 0; i < 200; ++i) ps->WriteDirtyObjectsToLss(false);
  learner.join();
  EXPECT_EQ(map->size(), kSpaces);
  store->Close();

  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("m", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    OidSpaceMap* stored = ps->GetRoot("oid spaces").As<OidSpaceMap>();
    EXPECT_EQ(stored->size(), kSpaces);
    EXPECT_EQ(stored->GetOidHigh(guid(kSpaces)), 0u);
  }
  store->Close();
}

// A store that holds a map opens in a process that never used the map's class: opening a store
// registers it. The map is made and stored by this test run again in a new process (exec, so
// that the writer is single-threaded under every sanitizer); run alone, as ctest runs each
// test, this process has registered no class before it reads the map.
TEST(OidSpaceMapTest, AStoredMapLoadsInAProcessThatNeverUsedItsClass) {
  static const char kWriteTo[] = "ZOPS_TEST_STORE_A_MAP_AT";
  if (const char* out = std::getenv(kWriteTo)) {
    int status = 1;
    try {
      PersistStore* store = OpenStore(out, OM_CREATE_NEW);
      PSpace* ps = store->OpenPSpace("m", OM_CREATE_NEW);
      {
        InPSpace in(ps);
        OidSpaceMap* map = OidSpaceMap::New(nullptr);
        map->Add(77, MakeGuid(5));
        ps->AddRoot("oid spaces", map->AsIPersistable());
      }
      store->Close();
      status = 0;
    } catch (...) {
    }
    _exit(status);
  }
  TempDir dir;
  const std::string path = dir.File("fresh.lss");
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls.
  std::string env = std::string(kWriteTo) + "=" + path;
  std::string filter = "--gtest_filter=" +
                       std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                       "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  char* envp[] = {env.data(), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve(self, argv, envp);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  PersistStore* store = OpenStore(path, OM_OPEN_EXISTING);
  PSpace* ps = store->OpenPSpace("m", OM_OPEN_EXISTING);
  {
    InPSpace in(ps);
    ptr<IPersistable> root;
    EXPECT_NO_THROW(root = ps->GetRoot("oid spaces"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root.As<OidSpaceMap>()->GetOidHigh(MakeGuid(5)), 77u);
  }
  store->Close();
}

// A map that lies in a PSpace draws a new OID space's OidHigh from its own store, whatever
// PSpace is current on the thread: an OidHigh of another store's file could be handed out again
// by the map's store, and two OID spaces would share it.
TEST(OidSpaceMapTest, AStoredMapDrawsNewOidHighsFromItsOwnStore) {
  TempDir dir;
  PersistStore* mine = OpenStore(dir.File("mine.lss"), OM_CREATE_NEW);
  PersistStore* other = OpenStore(dir.File("other.lss"), OM_CREATE_NEW);
  PSpace* home = mine->OpenPSpace("m", OM_CREATE_NEW);
  PSpace* elsewhere = other->OpenPSpace("o", OM_CREATE_NEW);
  {
    InPSpace in(home);
    OidSpaceMap* map = OidSpaceMap::New(nullptr);
    home->AddRoot("oid spaces", map->AsIPersistable());
    OidHigh learned = 0;
    {
      DeclareThreadPSpace current(elsewhere);
      learned = map->GetOrCreateOidHigh(MakeGuid(9));
    }
    EXPECT_NE(learned, 0u);
    EXPECT_NE(mine->GetLss()->AllocateSeidHigh(), learned);  // the file handed it out already
  }
  mine->Close();
  other->Close();
}

}  // namespace
}  // namespace norv
