// OIDs, their stored encoding and the high-word translation hooks.

#include <gtest/gtest.h>

#include <thread>

#include "identity/oid_serialisation.h"
#include "zoUtils/item_serialiser.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/variable_length.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

// Counts what reaches the stream, so tests can see when the archive flushed.
class CountingStream : public IOutputStream {
 public:
  // Each call appends the chunk and bumps writes, so writes stays 0 until the archive actually
  // hands buffered bytes to the stream.
  void WriteStream(const void* data, ssize_t size) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    ++writes;
  }
  void FlushStream() override {}
  VectorOfByte bytes;
  int writes = 0;
};

// The inner block ends the Archive before the bytes are returned, so everything it buffered has
// already reached out.
VectorOfByte Encode(OID oid, IItemSerialiser* s = nullptr) {
  CountingStream out;
  {
    Archive ar(&out);
    ar.SetItemSerialiser(s);
    SerialiseOid(ar, oid);
  }
  return out.bytes;
}

OID Decode(const VectorOfByte& bytes) {
  InputArchive in(bytes.data(), bytes.size());
  // Starting from an all-ones value makes a decode that never assigns the OID fail the comparison;
  // AtEnd then rejects leftover bytes.
  OID oid = OID::FromValue(~0ull);
  DeserialiseOid(in, oid);
  EXPECT_TRUE(in.AtEnd());
  return oid;
}

TEST(OidTest, ValueOrderAndPrinting) {
  const OID oid(7, 3);  // low 7, high 3
  EXPECT_EQ(oid.GetLow(), 7u);
  EXPECT_EQ(oid.GetHigh(), 3u);
  EXPECT_EQ(oid.GetValue(), (3ull << 32) | 7);
  EXPECT_EQ(OID(Seid(3, 7)), oid);
  EXPECT_EQ(OID(nullInterface), OID());
  // Values compare as the combined 64-bit number: 0x1FFFFFFFF is less than 0x200000000, even
  // though the low word 0xFFFFFFFF is the larger one.
  EXPECT_LT(OID(0xFFFFFFFF, 1), OID(0, 2));  // high word first, unsigned
  StringStream s;
  s << oid;
  EXPECT_EQ(s.str(), "(3,7)");
}

TEST(OidTest, EncodingOfNullHighOnlyAndFullOids) {
  EXPECT_EQ(Encode(OID()), VectorOfByte({0}));
  EXPECT_EQ(Encode(OID(99, 0)), VectorOfByte({0}));  // high 0 is the null OID
  EXPECT_EQ(Decode(Encode(OID(99, 0))), OID());
  EXPECT_EQ(Encode(OID(0, 5)), VectorOfByte({5, 0}));  // low 0 is still written
  // A non-null encoding must not begin with 0xFF, which the variable-length reader treats as a
  // marker byte, as the flag case further down shows.
  for (OID oid : {OID(0, 5), OID(1, 1), OID(0xFFFFFFFF, 0xFFFFFFFF), OID(300, 70000)}) {
    const VectorOfByte bytes = Encode(oid);
    EXPECT_NE(bytes[0], 0xFF);
    EXPECT_EQ(Decode(bytes), oid);
  }
}

TEST(OidTest, TruncatedOidThrows) {
  VectorOfByte bytes = Encode(OID(70000, 0xFFFFFFFF));
  // Every proper prefix, the empty one included, must throw; n stops one short of the full length.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    InputArchive in(bytes.data(), n);
    OID oid;
    EXPECT_ANY_THROW(DeserialiseOid(in, oid)) << n << " bytes";
  }
}

// Writes the high word as a one-byte tag; the low word's presence must not depend on it.
class TaggingSerialiser : public IItemSerialiser {
 public:
  void SerialiseItem(Archive& ar, const void* item) override {
    seen = *static_cast<const OidHigh*>(item);
    // The tag is written whatever the high word is, so only the rule in SerialiseOid decides
    // whether a low word follows.
    ar.WriteByte(0x42);
  }
  OidHigh seen = 0;
};

class MappingDeserialiser : public IOidHighDeserialiser {
 public:
  void DeserialiseOidHigh(InputArchive& ar, OidHigh& h) override {
    // Any byte other than the tag maps to 0, which decodes as the null OID.
    h = ar.ReadByte() == 0x42 ? mapped : 0;
    ++calls;
  }
  OidHigh mapped = 0;
  int calls = 0;
};

TEST(OidTest, TranslationHooks) {
  TaggingSerialiser ser;
  EXPECT_EQ(Encode(OID(9, 4), &ser), VectorOfByte({0x42, 9}));
  EXPECT_EQ(ser.seen, 4u);
  EXPECT_EQ(Encode(OID(9, 0), &ser), VectorOfByte({0x42}));  // own high 0: no low word

  MappingDeserialiser des;
  des.mapped = 8;
  // The hook is per thread: the spawned thread below sees null, and it is cleared again so later
  // decodes read the raw high word.
  SetThreadOidHighDeserialiser(&des);
  EXPECT_EQ(Decode(VectorOfByte({0x42, 9})), OID(9, 8));
  des.mapped = 0;  // translated to 0: null, nothing more read
  const VectorOfByte one{0x42};
  EXPECT_EQ(Decode(one), OID());
  EXPECT_EQ(des.calls, 2);
  std::thread([] { EXPECT_EQ(GetThreadOidHighDeserialiser(), nullptr); }).join();
  SetThreadOidHighDeserialiser(nullptr);
  EXPECT_EQ(Decode(VectorOfByte({4, 9})), OID(9, 4));
}

TEST(OidTest, FlushesOnlyWhenFewerThanFiveBytesAreFree) {
  // The two fill sizes sit on either side of the five-free-bytes threshold, so writing part 1
  // flushes only after 4092 bytes.
  for (std::size_t used : {std::size_t{4091}, std::size_t{4092}}) {
    CountingStream out;
    Archive ar(&out);
    VectorOfByte filler(used, 7);
    ar.WriteBytes(filler.data(), filler.size());
    ASSERT_EQ(out.writes, 0);
    SerialiseCompressedOidPart(ar, 1);
    EXPECT_EQ(out.writes, used == 4092 ? 1 : 0) << used;
    ar.Flush();
    // Either way the stream ends with all filler bytes plus the one byte for the value 1.
    EXPECT_EQ(out.bytes.size(), used + 1);
  }
}

TEST(OidTest, VariableLengthIntegersCarryThirtyTwoBits) {
  CountingStream out;
  {
    Archive ar(&out);
    // Only 32 bits are kept: 2^32 + 5 reads back as 5, and -1 reads back as 0xFFFFFFFF.
    SerialiseVariableLengthUint(ar, (std::uint64_t{1} << 32) + 5);
    SerialiseVariableLengthUint(ar, -1);
    ar << AsCompressedInt(std::int64_t{77});
  }
  InputArchive in(out.bytes.data(), out.bytes.size());
  std::int64_t a = 0, b = 0;
  DeserialiseVariableLengthUint(in, a);
  DeserialiseVariableLengthUint(in, b);
  CompressedInt<std::int64_t> c;
  in >> c;
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 0xFFFFFFFFll);  // zero-extended, positive
  EXPECT_EQ(c.value, 77);

  const VectorOfByte marked{0xFF, 3};
  InputArchive m(marked.data(), marked.size());
  unsigned int v = 9;
  bool flag = false;
  // A leading 0xFF sets the flag, consumes just that byte and leaves v alone; the next call then
  // reads 3 with the flag cleared.
  DeserialiseVariableLengthUint(m, v, flag);
  EXPECT_TRUE(flag);
  EXPECT_EQ(m.Offset(), 1u);
  DeserialiseVariableLengthUint(m, v, flag);
  EXPECT_FALSE(flag);
  EXPECT_EQ(v, 3u);

  std::uint8_t buf[5];
  std::int64_t back = 0;
  // Both return a byte count, so equality shows the decoder consumed exactly what the encoder
  // wrote into the five-byte buffer.
  EXPECT_EQ(DeserialiseVariableLengthInteger(buf, back),
            SerialiseVariableLengthInteger(buf, std::uint64_t{1234567}));
  EXPECT_EQ(back, 1234567);
}

}  // namespace
}  // namespace norv
