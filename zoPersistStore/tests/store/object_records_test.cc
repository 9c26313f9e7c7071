// Object records: objects written by class id and read back by OID, sizes reported to the
// evictor, damaged records refused with the OID in the message; the thread context.

#include <gtest/gtest.h>

#include <thread>

#include "identity/oid_serialisation.h"
#include "store_test_util.h"
#include "zoObject/object_mixin.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {
namespace {

using test::TempDir;
using test::WriteRaw;

// Stores its text as a 32-bit length followed by the raw bytes, so "hello" measures 4 + 5 = 9
// bytes. A record for it is the class id byte and then that body, which makes "abc" the 8 bytes
// built in the damage test.
class Note : public PersistableObject<Note> {
  NORV_REFLECTED_CLASS(Note, "test::Note")

  void Serialise(Archive& ar) const {
    ar.WriteFixed32(static_cast<std::uint32_t>(text.size()));
    ar.WriteBytes(text.data(), text.size());
  }
  void Deserialise(InputArchive& ar) {
    // The string is sized from the stored length before the bytes are read into it. A length that
    // runs past the record's end must end in the deserialisation exception, as the record with a
    // 256-byte length and no text shows.
    text.resize(ar.ReadFixed32());
    ar.ReadBytes(text.data(), text.size());
  }
  void VisitPrefs(IPrefVisitor&) const {}

  xstring text;
};

// Writes no body, so its record is only the class id and its evictable size on load is 0.
class Empty : public PersistableObject<Empty> {
  NORV_REFLECTED_CLASS(Empty, "test::Empty")
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
};

// A count stored compressed.
class Counted : public PersistableObject<Counted> {
  NORV_REFLECTED_CLASS(Counted, "test::Counted")
  void Serialise(Archive& ar) const { SerialiseVariableLengthUint(ar, count); }
  // The count is a variable-length integer; a record that stops right after a byte with the
  // continuation bit set is used to prove the cut is reported with the class name.
  void Deserialise(InputArchive& ar) { count = ar.ReadVarUint32(); }
  void VisitPrefs(IPrefVisitor&) const {}
  std::uint32_t count = 0;
};

// Persistable but without a default constructor: the runtime cannot create it by name.
class Fixed : public PersistableObject<Fixed> {
  NORV_REFLECTED_CLASS(Fixed, "test::Fixed")
  explicit Fixed(int v) : value(v) {}
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
  int value;
};

// Reflected but not persistable: loading a record whose class id names it is a type mismatch, not
// a deserialisation error.
class Plain : public ReflectedObject<Plain> {
  NORV_REFLECTED_CLASS(Plain, "test::Plain")
};

class ObjectRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Note::Class();
    Empty::Class();
    Counted::Class();
    Fixed::Class();
    Plain::Class();
    path_ = dir_.File("s.lss");
    // Object deletion is not started, and the same setting is passed on every reopen in these
    // tests.
    PersistStoreSettings settings;
    settings.SetstartObjectDeletion(false);
    store_ = OpenPersistStore(path_.c_str(), OM_CREATE_NEW, settings);
    // Objects made with New(cs_) and objects loaded from the store both land in this thread
    // CSpace. TearDown clears the thread pointer before destroying the space.
    cs_ = CreateCSpace(-2, GCThreadFn{});
    SetThreadCSpace(cs_);
  }
  void TearDown() override {
    SetThreadCSpace(nullptr);
    Destroy(cs_);
    if (store_ != nullptr) store_->Close();
  }

  // Writes `p`'s record at `oid` in a transaction of its own.
  void Store(OID oid, ptr<const IPersistable> p) {
    ILssTransaction* txn = store_->GetLss()->OpenTransaction();
    ICloseableOutputStream* s = txn->WriteSerialElement(oid.AsSeid());
    {
      Archive ar(s);
      // Writes the class id and then the object's body; a null `p` writes a null record, which
      // TryLoadPOGivenOid later returns as null.
      store_->DynCreateSerialise(ar, p);
    }
    s->Close();
    // The root record, which holds the class ids, is written in the same transaction as the object
    // record, so a reopened store can map the record's class id back to its class.
    store_->WriteRootObjectIfDirty(*txn);
    txn->Close();
  }

  // Returns the load's exception text after checking that the exception names `oid`, or "<loaded>"
  // when the load succeeds.
  std::string Message(OID oid) {
    try {
      store_->TryLoadPOGivenOid(oid);
    } catch (const DeserialisePersistentObjectException& e) {
      EXPECT_EQ(e.GetOid(), oid);
      return e.what();
    }
    return "<loaded>";
  }

  TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
  CSpace* cs_ = nullptr;
};

TEST_F(ObjectRecordsTest, RoundTripByOidAcrossReopenWithSizes) {
  Note* note = Note::New(cs_);
  note->text = "hello";
  const OID oid = store_->AllocateOid(1);
  Store(oid, note->AsIPersistable());
  // 9 counts only the body (4-byte length plus 5 text bytes), not the class id byte.
  EXPECT_EQ(MeasurePersistableObjectSize(note->AsIPersistable()), 9);
  Empty* empty = Empty::New(cs_);
  const OID emptyOid = store_->AllocateOid(1);
  Store(emptyOid, empty->AsIPersistable());
  const OID nullOid = store_->AllocateOid(1);
  Store(nullOid, nullptr);

  store_->Close();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  store_ = OpenPersistStore(path_.c_str(), OM_OPEN_EXISTING, settings);
  const std::int64_t evictableBefore = GetEvictableBytes(cs_);
  ptr<IPersistable> back = store_->TryLoadPOGivenOid(oid);
  ASSERT_TRUE(back);
  // The load raises the space's evictable bytes by exactly the object's 9, not twice.
  EXPECT_EQ(GetEvictableBytes(cs_), evictableBefore + 9);  // its space counts it once
  EXPECT_EQ(back.As<Note>()->text, "hello");
  EXPECT_EQ(GetOid(back), oid);
  EXPECT_EQ(GetAssociatedCSpace(back), cs_);
  EXPECT_EQ(back.table()->GetSysState(back.object()).evictableSize, 9);
  ptr<IPersistable> e = store_->AlwaysLoadPOGivenOid(emptyOid);
  EXPECT_EQ(e.table()->GetSysState(e.object()).evictableSize, 0);
  // A null record and an OID that was never written both come back null from TryLoadPOGivenOid.
  // Only AlwaysLoadPOGivenOid throws, and its message shows OID(12345, 1) as (1,12345).
  EXPECT_FALSE(store_->TryLoadPOGivenOid(nullOid));        // a null record
  EXPECT_FALSE(store_->TryLoadPOGivenOid(OID(12345, 1)));  // never written
  try {
    store_->AlwaysLoadPOGivenOid(OID(12345, 1));
    FAIL();
  } catch (const DerefDanglingOidException& ex) {
    EXPECT_STREQ(ex.what(), "Dereferenced dangling OID = (1,12345)");
  }
}

TEST_F(ObjectRecordsTest, DamagedRecordsNameTheOidAndNeverCrash) {
  Note* note = Note::New(cs_);
  note->text = "abc";
  const OID oid = store_->AllocateOid(1);
  Store(oid, note->AsIPersistable());
  // Class id 1, the length 3 stored least significant byte first, then "abc".
  const std::string good(
      "\x01\x03\x00\x00\x00"
      "abc",
      8);
  const std::string prefix =
      "Error deserialising object oid=(1," + std::to_string(oid.GetLow()) + ")";

  store_->Close();
  // One byte too many: the message gives size=9 against read=8, the position the reader stopped
  // at.
  WriteRaw(path_, oid.AsSeid(), good + "!");
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  store_ = OpenPersistStore(path_.c_str(), OM_OPEN_EXISTING, settings);
  EXPECT_EQ(Message(oid), prefix + " class=test::Note cid=1 size=9 read=8");
  store_->Close();

  // Cut after two text bytes: size=7, while read=8 is where the text needed to end.
  WriteRaw(path_, oid.AsSeid(), good.substr(0, 7));  // ends inside the text
  store_ = OpenPersistStore(path_.c_str(), OM_OPEN_EXISTING, settings);
  EXPECT_EQ(Message(oid), prefix + " class=test::Note cid=1 size=7 read=8");
  store_->Close();

  // The length bytes 00 01 00 00 give 256 with no text following, so the reader runs off the end.
  WriteRaw(path_, oid.AsSeid(), std::string("\x01\x00\x01\x00\x00", 5));  // length past the end
  store_ = OpenPersistStore(path_.c_str(), OM_OPEN_EXISTING, settings);
  EXPECT_EQ(Message(oid).rfind(prefix, 0), 0u);
  store_->Close();

  // No class has id 9, so this fails on the class id before any body is read.
  WriteRaw(path_, oid.AsSeid(), std::string("\x09", 1));  // unknown class id
  store_ = OpenPersistStore(path_.c_str(), OM_OPEN_EXISTING, settings);
  EXPECT_THROW(store_->TryLoadPOGivenOid(oid), BadCidException);
  // Half-read objects were left to the collector as transient garbage.
  SynchronousGc(cs_);
  EXPECT_EQ(GetNumObjects(cs_), 0u);
}

// Every damaged or unusable record is a DeserialisePersistentObjectException naming the OID and
// the class, whichever reader notices: a record cut inside a compressed value (as an old record
// read by a class that gained a field), and a class the runtime cannot create by name, read by
// an application thread (registered with the collector) or by the load thread (not registered).
TEST_F(ObjectRecordsTest, CutCompressedValuesAndUncreatableClassesNameOidAndClass) {
  const OID cut = store_->AllocateOid(1);
  const OID uncreatable = store_->AllocateOid(1);
  const std::int64_t countedCid = store_->GetCid(Counted::Class());
  const std::int64_t fixedCid = store_->GetCid(Fixed::Class());
  // The two class ids were assigned just above; writing this record also writes the root record
  // that holds them.
  Store(cut, nullptr);  // writes the root record with both class ids
  ILssTransaction* txn = store_->GetLss()->OpenTransaction();
  ICloseableOutputStream* s = txn->WriteSerialElement(cut.AsSeid());
  // 0x80 has the continuation bit set, so the varint reader wants another byte that is not there.
  const char cutBytes[] = {static_cast<char>(countedCid), '\x80'};  // continuation, then nothing
  s->WriteStream(cutBytes, 2);
  s->Close();
  s = txn->WriteSerialElement(uncreatable.AsSeid());
  // Only the class id, no body: the failure comes from creating a Fixed by name, which it cannot
  // be.
  const char fixedBytes[] = {static_cast<char>(fixedCid)};
  s->WriteStream(fixedBytes, 1);
  s->Close();
  txn->Close();

  const std::string message = Message(cut);
  EXPECT_EQ(message.rfind("Error deserialising object oid=(1," + std::to_string(cut.GetLow()) +
                              ") class=test::Counted",
                          0),
            0u)
      << message;
  EXPECT_NE(Message(uncreatable).find("class=test::Fixed"), std::string::npos);
  EXPECT_NE(Message(uncreatable).find("cannot create instances"), std::string::npos);

  // Feeds the same record straight to DynCreateDeserialise with begin and end archives over its
  // bytes. This reaches the same class error without going through TryLoadPOGivenOid, and `out`
  // must stay null.
  AutoCloser<IContiguousSerialElement> element(
      store_->GetLss()->OpenSerialElement(uncreatable.AsSeid()));
  const auto [data, size] = element->GetBuffer();
  const auto* first = static_cast<const std::uint8_t*>(data);
  InputArchive begin(first, static_cast<std::size_t>(size));
  InputArchive end(first, static_cast<std::size_t>(size));
  end.SetPosition(first + size);
  ptr<IPersistable> out;
  EXPECT_THROW(store_->DynCreateDeserialise(begin, end, out, uncreatable, false),
               DeserialisePersistentObjectException);
  EXPECT_FALSE(out);
}

TEST_F(ObjectRecordsTest, ClassWithoutIPersistableIsATypeMismatch) {
  const OID oid = store_->AllocateOid(1);
  // Plain is the first class given an id in this fresh store, so its cid is 1, the single byte the
  // record below holds.
  store_->GetCid(Plain::Class());
  Store(oid, nullptr);
  ILssTransaction* txn = store_->GetLss()->OpenTransaction();
  ICloseableOutputStream* s = txn->WriteSerialElement(oid.AsSeid());
  s->WriteStream("\x01", 1);
  s->Close();
  txn->Close();
  try {
    store_->TryLoadPOGivenOid(oid);
    FAIL();
  } catch (const TypeMismatchException& e) {
    EXPECT_STREQ(e.what(),
                 "Type mismatch during deserialisation : class test::Plain doesn't support "
                 "interface norv::IPersistable");
  }
}

TEST(ThreadContextTest, ScopesRestoreAndLookupsNeedAPSpace) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  // Only compared by address in this test, never used as a PSpace.
  auto* fake = reinterpret_cast<PSpace*>(0x1000);
  {
    // Each guard saves the thread's pointer and puts it back at scope exit, so both read null
    // again after the block.
    DeclareThreadPtr<PSpace> savePs;
    DeclareThreadPtr<CSpace> saveCs;
    SetThreadPSpace(fake);
    SetThreadCSpace(cs);
    // The thread pointers are per thread: a new thread starts with no PSpace.
    std::thread([] { EXPECT_EQ(GetThreadPSpace(), nullptr); }).join();
  }
  EXPECT_EQ(GetThreadPSpace(), nullptr);
  EXPECT_EQ(GetThreadCSpace(), nullptr);

  Note* a = Note::New(cs);
  CSpace* other = CreateCSpace(-2, GCThreadFn{});
  Note* b = Note::New(other);
  EXPECT_FALSE(ObjectsBelongToDifferentPSpaces(a->AsIObject(), b->AsIObject()));  // no PSpaces
  // Slot 0 of a CSpace holds its associated PSpace, as the next check shows.
  SetPtrSlot(cs, 0, fake);
  EXPECT_EQ(GetAssociatedPSpace(a->AsIObject()), fake);
  // Objects count as in different PSpaces only when both spaces have one and the two differ;
  // `other` has none yet.
  EXPECT_FALSE(ObjectsBelongToDifferentPSpaces(a->AsIObject(), b->AsIObject()));  // b in none
  SetPtrSlot(other, 0, reinterpret_cast<PSpace*>(0x2000));
  EXPECT_TRUE(ObjectsBelongToDifferentPSpaces(a->AsIObject(), b->AsIObject()));
  EXPECT_EQ(GetAssociatedPSpace(nullptr), nullptr);
  SetOid(a->AsIPersistable(), OID(5, 1));
  EXPECT_EQ(GetOid(a->AsIPersistable()), OID(5, 1));
  SetOid(a->AsIPersistable(), OID());  // collection of a transient object touches no table
  Destroy(cs);
  Destroy(other);
}

}  // namespace
}  // namespace norv
