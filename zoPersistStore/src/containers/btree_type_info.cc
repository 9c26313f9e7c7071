/*
 * Works out and checks the in-node layout of a B+ tree's key and optional payload types from their
 * type-ops ids. ForTypes turns reflection byte code into ids and needs a current PSpace on the
 * thread. InitSizes looks up the operations, rejects types without the ones a tree needs, and
 * derives offsets and rounded sizes into calc_. Serialise and Deserialise store only the two ids.
 * Deserialise drops the derived layout.
 */
#include "zoPersistStore/containers/btree_type_info.h"

#include <algorithm>

#include "identity/oid_serialisation.h"
#include "zoPersistStore/residency/prefbase.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

constexpr std::int64_t kCrefSize = 24;
// Child references are laid out as fixed 24-byte records after the key.
static_assert(sizeof(prefbase) == kCrefSize, "a child reference is three words");

// Rounds n up to a multiple of alignment, e.g. RoundUp(12, 8) = 16.
std::int64_t RoundUp(std::int64_t n, std::int64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// The built-in values without pointers into themselves.
bool MovesAsBytes(const TypeOps* ops) {
  // Matches the ops pointer against the built-in ops of each listed tag, so only those exact
  // built-in types count.
  static const EReflectionTag kTags[] = {
      EReflectionTag::kInt8,   EReflectionTag::kInt16,  EReflectionTag::kInt32,
      EReflectionTag::kInt64,  EReflectionTag::kUint8,  EReflectionTag::kUint16,
      EReflectionTag::kUint32, EReflectionTag::kUint64, EReflectionTag::kDouble,
      EReflectionTag::kBool,   EReflectionTag::kOid};
  for (EReflectionTag tag : kTags) {
    if (ops == &BuiltinTypeOps(tag)) return true;
  }
  return false;
}

[[noreturn]] void ThrowBadType(const char* what, TypeOpsId id) {
  StringStream text;
  text << "B+ tree: the " << what << " type (type-ops id " << id << ")";
  // An id of 0 means no type was given, which gets its own message.
  text << (id == 0 ? " is not set" : " lacks the operations a B+ tree needs");
  throw NorvSystemException(text.str());
}

}  // namespace

BTreeCorruptException::~BTreeCorruptException() = default;

BTreeTypeInfo BTreeTypeInfo::ForTypes(ReflectionByteCode key, const ReflectionByteCode* payload) {
  if (GetThreadPersistStore() == nullptr) {
    throw NorvSystemException("B+ tree element types need a current PSpace on this thread");
  }
  // A null payload gives id 0, which InitSizes reads as "no payload".
  return BTreeTypeInfo(GetPersistStoreTypeOpsId(key),
                       payload != nullptr ? GetPersistStoreTypeOpsId(*payload) : 0);
}

// Works in a local and assigns calc_ only at the end, so a throw leaves calc_ as it was.
void BTreeTypeInfo::InitSizes() const {
  if (keyType == 0) ThrowBadType("key", keyType);
  CalculatedBTreeTypeInfo c;
  c.keyOps = GetPersistStoreTypeOps(keyType);
  const TypeOps& k = *c.keyOps;
  if (k.Less == nullptr || k.LowerBound == nullptr || k.UpperBound == nullptr ||
      k.ReverseLowerBound == nullptr || k.FindLast == nullptr || k.ConstructVariable == nullptr ||
      k.CopyConstructVariable == nullptr || k.AssignVariable == nullptr ||
      k.DestructVariable == nullptr || k.size == 0) {
    ThrowBadType("key", keyType);
  }
  // Node records are aligned to at least 8 bytes.
  std::int64_t alignment = std::max<std::int64_t>(static_cast<std::int64_t>(k.alignment), 8);
  c.keySize = static_cast<std::int64_t>(k.size);
  c.keyMovesAsBytes = MovesAsBytes(c.keyOps);
  // The child reference follows the key at an 8-byte boundary, independent of any payload.
  c.crefOffset = RoundUp(c.keySize, 8);
  c.payloadOffset = c.keySize;
  if (payloadType != 0) {
    c.payloadOps = GetPersistStoreTypeOps(payloadType);
    const TypeOps& p = *c.payloadOps;
    if (p.ConstructVariable == nullptr || p.CopyConstructVariable == nullptr ||
        p.AssignVariable == nullptr || p.DestructVariable == nullptr) {
      ThrowBadType("payload", payloadType);
    }
    c.payloadSize = static_cast<std::int64_t>(p.size);
    // Example: a 12-byte key and an 8-aligned 8-byte payload give payloadOffset 16,
    // keyAndPayloadSize RoundUp(24, 8) = 24, crefOffset 16 and keyAndCrefSize RoundUp(40, 8) = 40.
    c.payloadOffset = RoundUp(c.keySize, static_cast<std::int64_t>(p.alignment));
    c.payloadMovesAsBytes = MovesAsBytes(c.payloadOps);
    alignment = std::max(alignment, static_cast<std::int64_t>(p.alignment));
  }
  c.keyAndPayloadSize = RoundUp(c.payloadOffset + c.payloadSize, alignment);
  c.keyAndCrefSize = RoundUp(c.crefOffset + kCrefSize, alignment);
  calc_ = c;
}

void BTreeTypeInfo::Serialise(Archive& ar) const {
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(keyType));
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(payloadType));
}

void BTreeTypeInfo::Deserialise(InputArchive& ar) {
  DeserialiseVariableLengthUint(ar, keyType);
  DeserialiseVariableLengthUint(ar, payloadType);
  // The cached layout belonged to the previous ids, so it is discarded.
  ClearCalculated();
}

}  // namespace norv
