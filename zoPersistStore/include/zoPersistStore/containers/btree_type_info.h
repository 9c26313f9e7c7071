#pragma once
// The element types of a B+ tree: the store's type-ops ids of the key type and of the payload
// type (0: the tree is a set), resolved to their TypeOps on first use.

#include <cstdint>

#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/damaged_record_exception.h"
#include "zoPersistStore/store/type_info.h"

namespace norv {

using TypeOpsId = std::int64_t;

// Derived from a BTreeTypeInfo; never stored. An entry is the key, then (at an offset aligned
// for it) the payload of a leaf entry or the 24-byte child reference of an internal entry; the
// entry size is rounded up so that every entry of a node's buffer is aligned.
struct CalculatedBTreeTypeInfo {
  const TypeOps* keyOps = nullptr;
  const TypeOps* payloadOps = nullptr;  // null for a set
  std::int64_t keySize = 0;
  std::int64_t payloadSize = 0;  // 0 for a set
  std::int64_t payloadOffset = 0;
  std::int64_t crefOffset = 0;
  std::int64_t keyAndPayloadSize = 0;
  std::int64_t keyAndCrefSize = 0;
  // True when values of the type may be moved by copying their bytes (the built-in arithmetic
  // and OID types); other values move through their TypeOps (RelocateVariable, else copy
  // construction then destruction), since a value may point into itself (a short string).
  bool keyMovesAsBytes = false;
  bool payloadMovesAsBytes = false;

  std::int64_t GetKeySize() const { return keySize; }
  std::int64_t GetPayloadSize() const { return payloadSize; }
  std::int64_t GetPayloadOffset() const { return payloadOffset; }
  std::int64_t GetCrefOffset() const { return crefOffset; }
  std::int64_t GetKeyAndPayloadSize() const { return keyAndPayloadSize; }
  std::int64_t GetKeyAndCrefSize() const { return keyAndCrefSize; }
};

// The same sizes and offsets as free functions.
inline std::int64_t GetKeySize(const CalculatedBTreeTypeInfo& c) { return c.keySize; }
inline std::int64_t GetPayloadSize(const CalculatedBTreeTypeInfo& c) { return c.payloadSize; }
inline std::int64_t GetPayloadOffset(const CalculatedBTreeTypeInfo& c) { return c.payloadOffset; }
inline std::int64_t GetCrefOffset(const CalculatedBTreeTypeInfo& c) { return c.crefOffset; }
inline std::int64_t GetKeyAndPayloadSize(const CalculatedBTreeTypeInfo& c) {
  return c.keyAndPayloadSize;
}
inline std::int64_t GetKeyAndCrefSize(const CalculatedBTreeTypeInfo& c) {
  return c.keyAndCrefSize;
}

// Key type and payload type as type-ops ids of the store of the thread's current PSpace.
// Copies share nothing: the calculated info is cached per copy, cleared by reading.
// Thread-safety: that of the object holding it (one thread at a time, under its space lock).
class NORV_API BTreeTypeInfo {
 public:
  BTreeTypeInfo() = default;
  BTreeTypeInfo(TypeOpsId key, TypeOpsId payload) : keyType(key), payloadType(payload) {}
  // The ids of two TypeInfos; a payload TypeInfo with id 0 (the default) makes a set.
  explicit BTreeTypeInfo(const TypeInfo& key, const TypeInfo& payload = TypeInfo())
      : keyType(key.GetTypeOpsId()), payloadType(payload.GetTypeOpsId()) {}
  BTreeTypeInfo(const BTreeTypeInfo& other)
      : keyType(other.keyType), payloadType(other.payloadType), calc_(other.calc_) {}
  BTreeTypeInfo& operator=(const BTreeTypeInfo& other) {
    keyType = other.keyType;
    payloadType = other.payloadType;
    calc_ = other.calc_;
    return *this;
  }

  // The ids of the two descriptions in the store of the thread's current PSpace (added to its
  // type-ops map when new); a null `payload` makes a set. Throws NorvSystemException without a
  // current store, TypeOpsNotFoundException for a type without operations.
  static BTreeTypeInfo ForTypes(ReflectionByteCode key, const ReflectionByteCode* payload);

  // Looks the operations up on first use (GetPersistStoreTypeOps): throws what that throws
  // for an unknown id, and NorvSystemException for a key type without an order (Less and the
  // searches) or a zero key type.
  const CalculatedBTreeTypeInfo& GetCalculatedBTreeTypeInfo() const {
    if (calc_.keyOps == nullptr) InitSizes();
    return calc_;
  }
  void ClearCalculated() const { calc_ = CalculatedBTreeTypeInfo(); }
  bool IsSet() const { return payloadType == 0; }
  bool SameTypes(const BTreeTypeInfo& o) const {
    return keyType == o.keyType && payloadType == o.payloadType;
  }

  // Both ids as compressed integers; reading clears the calculated info.
  void Serialise(Archive& ar) const;
  void Deserialise(InputArchive& ar);

  TypeOpsId keyType = 0;
  TypeOpsId payloadType = 0;

 private:
  void InitSizes() const;
  mutable CalculatedBTreeTypeInfo calc_;
};

// The stored form of BTreeTypeInfo::Serialise / Deserialise as free functions and operators:
// the two ids as compressed integers; reading clears the calculated info.
inline void Serialise(Archive& ar, const BTreeTypeInfo& ti) { ti.Serialise(ar); }
inline void Deserialise(InputArchive& ar, BTreeTypeInfo& ti) { ti.Deserialise(ar); }
inline Archive& operator<<(Archive& ar, const BTreeTypeInfo& ti) {
  ti.Serialise(ar);
  return ar;
}
inline InputArchive& operator>>(InputArchive& ar, BTreeTypeInfo& ti) {
  ti.Deserialise(ar);
  return ar;
}

// Corrupt or inconsistent B+ tree structure: a damaged node record, a child of the wrong
// class or type, keys out of order or out of their node's range, a broken leaf chain. The
// message names the node's OID and what was expected against what was found; the details name
// the node's OID (and, when found while the node's record was read, its class and size).
class NORV_API BTreeCorruptException : public DamagedRecordException {
 public:
  using DamagedRecordException::DamagedRecordException;
  ~BTreeCorruptException() override;
};

}  // namespace norv
