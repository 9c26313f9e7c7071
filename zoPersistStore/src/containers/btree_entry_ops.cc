/*
 * Builds, destroys, moves, stores, reads, compares and visits the entries of B+ tree nodes held as
 * raw memory. A leaf entry is a key at the start of the record, followed by a payload at
 * payloadOffset when the tree has a payload type. An internal entry is a key followed by a child
 * reference. Arrays of entries are handled column by column: the key operation runs over all n
 * records with the record size as stride, and then the payload or child-reference operation does
 * the same. Each type-specific step goes through the TypeOps tables in CalculatedBTreeTypeInfo.
 * The Declare…Reachable functions walk values placed under a persistent parent with an
 * OID-allocating pref visitor.
 */
#include "zoPersistStore/containers/btree_nodes.h"

#include <cstring>

#include "containers/btree_internal.h"
#include "writer/allocate_oids_pref_visitor.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

// The byte distance between consecutive entries. Internal nodes use the key-plus-child-reference
// record size, and leaves use the key-plus-payload size.
std::size_t Stride(const CalculatedBTreeTypeInfo& c, bool internal) {
  return static_cast<std::size_t>(internal ? c.keyAndCrefSize : c.keyAndPayloadSize);
}
std::uint8_t* At(void* p, std::int64_t offset) { return static_cast<std::uint8_t*>(p) + offset; }
const std::uint8_t* At(const void* p, std::int64_t offset) {
  return static_cast<const std::uint8_t*>(p) + offset;
}

// The caller passes "stored" or "read" to finish the message.
[[noreturn]] void ThrowMissing(const char* what) {
  throw NorvSystemException(std::string("B+ tree: an element type of the tree cannot be ") + what);
}

using btree_detail::RelocateValue;

// Moves one entry between raw slots. The child reference of an internal entry is copied as plain
// bytes, and a keys-only leaf has no payload to move.
void RelocateEntry(const CalculatedBTreeTypeInfo& c, bool internal, std::uint8_t* to,
                   std::uint8_t* from) {
  RelocateValue(*c.keyOps, c.keyMovesAsBytes, c.keySize, to, from);
  if (internal) {
    std::memcpy(to + c.crefOffset, from + c.crefOffset, sizeof(prefbase));
  } else if (c.payloadOps != nullptr) {
    RelocateValue(*c.payloadOps, c.payloadMovesAsBytes, c.payloadSize, to + c.payloadOffset,
                  from + c.payloadOffset);
  }
}

// Handles overlapping ranges by moving in the safe direction.
void RelocateEntries(const CalculatedBTreeTypeInfo& c, bool internal, void* to, void* from,
                     std::int64_t n) {
  // An empty range or a move onto itself needs no work.
  if (n <= 0 || to == from) return;
  const auto stride = static_cast<std::int64_t>(Stride(c, internal));
  auto* t = static_cast<std::uint8_t*>(to);
  auto* f = static_cast<std::uint8_t*>(from);
  // When every part of the entry can move as bytes, one memmove covers the whole range and also
  // handles any overlap. A child reference always moves as bytes, so for internal entries only the
  // key decides.
  if (c.keyMovesAsBytes && (internal || c.payloadOps == nullptr || c.payloadMovesAsBytes)) {
    std::memmove(t, f, static_cast<std::size_t>(n * stride));
  } else if (t > f) {
    for (std::int64_t i = n - 1; i >= 0; --i)
      RelocateEntry(c, internal, t + i * stride, f + i * stride);
  } else {
    for (std::int64_t i = 0; i < n; ++i) RelocateEntry(c, internal, t + i * stride, f + i * stride);
  }
}

// Destroys the key column of all n entries first, then the child-reference column or the payload
// column.
void DestructEntries(const CalculatedBTreeTypeInfo& c, bool internal, void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, internal);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->DestructArray(first, stride, un);
  if (internal) {
    DestructArray(member_cref(c, first), stride, un);
  } else if (c.payloadOps != nullptr) {
    c.payloadOps->DestructArray(At(first, c.payloadOffset), stride, un);
  }
}

}  // namespace

// If building the payloads throws, the keys that were already built are destroyed before the
// exception is rethrown, so no half-built entries are left behind.
void ConstructArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, false);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->ConstructArray(first, stride, un);
  if (c.payloadOps == nullptr) return;
  try {
    c.payloadOps->ConstructArray(At(first, c.payloadOffset), stride, un);
  } catch (...) {
    c.keyOps->DestructArray(first, stride, un);
    throw;
  }
}

void ConstructArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, true);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->ConstructArray(first, stride, un);
  ConstructArray(member_cref(c, first), stride, un);
}

void DestructArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, void* first, std::int64_t n) {
  DestructEntries(c, false, first, n);
}
void DestructArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, void* first, std::int64_t n) {
  DestructEntries(c, true, first, n);
}
void DestructKeyAndPayload(const CalculatedBTreeTypeInfo& c, void* entry) {
  DestructEntries(c, false, entry, 1);
}
void DestructKeyAndCref(const CalculatedBTreeTypeInfo& c, void* entry) {
  DestructEntries(c, true, entry, 1);
}

// Both serialisers are checked before anything is written. The layout is all n keys followed by
// all n payloads, and DeserialiseArrayOfKeyAndPayload must read them in that same order.
void SerialiseArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, Archive& ar, const void* first,
                                   std::int64_t n) {
  if (n <= 0) return;
  if (c.keyOps->SerialiseArray == nullptr ||
      (c.payloadOps != nullptr && c.payloadOps->SerialiseArray == nullptr)) {
    ThrowMissing("stored");
  }
  const std::size_t stride = Stride(c, false);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->SerialiseArray(ar, first, stride, un);
  if (c.payloadOps != nullptr)
    c.payloadOps->SerialiseArray(ar, At(first, c.payloadOffset), stride, un);
}

// Writes the n keys, then the n child references.
void SerialiseArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, Archive& ar, const void* first,
                                std::int64_t n) {
  if (n <= 0) return;
  if (c.keyOps->SerialiseArray == nullptr) ThrowMissing("stored");
  const std::size_t stride = Stride(c, true);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->SerialiseArray(ar, first, stride, un);
  SerialiseArray(ar, member_cref(c, first), stride, un);
}

// The readers are checked before any input is consumed. The keys are read first and then the
// payloads, matching the writer.
void DeserialiseArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, InputArchive& ar,
                                     void* first, std::int64_t n) {
  if (n <= 0) return;
  if (c.keyOps->DeserialiseArray == nullptr ||
      (c.payloadOps != nullptr && c.payloadOps->DeserialiseArray == nullptr)) {
    ThrowMissing("read");
  }
  const std::size_t stride = Stride(c, false);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->DeserialiseArray(ar, first, stride, un);
  if (c.payloadOps != nullptr) {
    c.payloadOps->DeserialiseArray(ar, At(first, c.payloadOffset), stride, un);
  }
}

void DeserialiseArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, InputArchive& ar, void* first,
                                  std::int64_t n) {
  if (n <= 0) return;
  if (c.keyOps->DeserialiseArray == nullptr) ThrowMissing("read");
  const std::size_t stride = Stride(c, true);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->DeserialiseArray(ar, first, stride, un);
  DeserialiseArray(ar, member_cref(c, first), stride, un);
}

// A key or payload type without an object visitor is skipped, not treated as an error.
void VisitObjectsInArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, IObjectVisitor& v,
                                        const void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, false);
  const auto un = static_cast<std::size_t>(n);
  if (c.keyOps->VisitObjectsInArray != nullptr) c.keyOps->VisitObjectsInArray(v, first, stride, un);
  if (c.payloadOps != nullptr && c.payloadOps->VisitObjectsInArray != nullptr) {
    c.payloadOps->VisitObjectsInArray(v, At(first, c.payloadOffset), stride, un);
  }
}

// The child references are always visited, whatever the key type offers.
void VisitObjectsInArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, IObjectVisitor& v,
                                     const void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, true);
  const auto un = static_cast<std::size_t>(n);
  if (c.keyOps->VisitObjectsInArray != nullptr) c.keyOps->VisitObjectsInArray(v, first, stride, un);
  VisitObjectsInArray(v, member_cref(c, first), stride, un);
}

// Skips any part whose type has no pref visitor.
void VisitPrefsInArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, IPrefVisitor& v,
                                      const void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, false);
  const auto un = static_cast<std::size_t>(n);
  if (c.keyOps->VisitPrefsInArray != nullptr) c.keyOps->VisitPrefsInArray(v, first, stride, un);
  if (c.payloadOps != nullptr && c.payloadOps->VisitPrefsInArray != nullptr) {
    c.payloadOps->VisitPrefsInArray(v, At(first, c.payloadOffset), stride, un);
  }
}

void VisitPrefsInArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, IPrefVisitor& v,
                                   const void* first, std::int64_t n) {
  if (n <= 0) return;
  const std::size_t stride = Stride(c, true);
  const auto un = static_cast<std::size_t>(n);
  if (c.keyOps->VisitPrefsInArray != nullptr) c.keyOps->VisitPrefsInArray(v, first, stride, un);
  VisitPrefsInArray(v, member_cref(c, first), stride, un);
}

void VisitPrefsInKeyAndPayload(const CalculatedBTreeTypeInfo& c, IPrefVisitor& v,
                               const void* entry) {
  VisitPrefsInArrayOfKeyAndPayload(c, v, entry, 1);
}

// The Move and Shift variants do the same thing: each goes through RelocateEntries, which handles
// ranges that overlap.
void MoveLeafEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from, std::int64_t n) {
  RelocateEntries(c, false, to, from, n);
}
void MoveInternalEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from, std::int64_t n) {
  RelocateEntries(c, true, to, from, n);
}
void ShiftLeafEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from, std::int64_t n) {
  RelocateEntries(c, false, to, from, n);
}
void ShiftInternalEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from, std::int64_t n) {
  RelocateEntries(c, true, to, from, n);
}

void AssignKey(const CalculatedBTreeTypeInfo& c, void* key, const void* from) {
  c.keyOps->AssignVariable(key, from);
}
// In a keys-only tree this does nothing, as ConstructPayload and DeclarePayloadReachable also do.
void AssignPayload(const CalculatedBTreeTypeInfo& c, void* payload, const void* from) {
  if (c.payloadOps != nullptr) c.payloadOps->AssignVariable(payload, from);
}
void CopyConstructKey(const CalculatedBTreeTypeInfo& c, void* key, const void* from) {
  c.keyOps->CopyConstructVariable(key, from);
}
void ConstructPayload(const CalculatedBTreeTypeInfo& c, void* payload) {
  if (c.payloadOps != nullptr) c.payloadOps->ConstructVariable(payload);
}
// Moves a key alone, using the same byte-or-typed choice as a full entry move.
void MoveKey(const CalculatedBTreeTypeInfo& c, void* to, void* from) {
  RelocateValue(*c.keyOps, c.keyMovesAsBytes, c.keySize, to, from);
}
void MoveKeyAndCref(const CalculatedBTreeTypeInfo& c, void* to, void* from) {
  RelocateEntry(c, true, static_cast<std::uint8_t*>(to), static_cast<std::uint8_t*>(from));
}

namespace {
// Uses Equal when the type has one, and otherwise equivalence through Less in both directions.
bool ValuesEqual(const TypeOps& ops, const void* a, const void* b) {
  if (ops.Equal != nullptr) return ops.Equal(a, b);
  return !ops.Less(a, b) && !ops.Less(b, a);
}
}  // namespace

// `a` and `b` point to whole leaf entries. The key sits at the entry start, and the payload is
// found through member_payload.
bool Equal(const CalculatedBTreeTypeInfo& c, const void* a, const void* b) {
  if (!ValuesEqual(*c.keyOps, a, b)) return false;
  return c.payloadOps == nullptr ||
         ValuesEqual(*c.payloadOps, member_payload(c, a), member_payload(c, b));
}

// Breaks ties by payload only when neither key is less. For example, keys 5 and 5 with payloads 1
// and 2 give true, and keys 6 and 5 give false without looking at the payloads.
bool Less(const CalculatedBTreeTypeInfo& c, const void* a, const void* b) {
  if (c.keyOps->Less(a, b)) return true;
  if (c.payloadOps == nullptr || c.payloadOps->Less == nullptr || c.keyOps->Less(b, a)) {
    return false;
  }
  return c.payloadOps->Less(member_payload(c, a), member_payload(c, b));
}

// Returns without doing anything when there is no parent, when the type has no pref visitor, when
// the parent has a null OID, or when the parent has no associated PSpace. Otherwise the value's
// prefs are walked by a visitor built from that PSpace and the low part of the parent's OID, and
// Keep is called on it afterwards.
void DeclareVariableReachable(const TypeOps& ops, ptr<const IPersistable> parent,
                              const void* value) {
  if (!parent || ops.VisitPrefsInVariable == nullptr) return;
  const OID oid = GetOid(parent);
  if (oid.IsNull()) return;
  PSpace* ps = GetAssociatedPSpace(parent);
  if (ps == nullptr) return;
  AllocateOidsReachablePrefVisitor visitor(ps, oid.GetLow());
  ops.VisitPrefsInVariable(visitor, value);
  visitor.Keep();
}

void DeclareKeyReachable(const CalculatedBTreeTypeInfo& c, ptr<const IPersistable> parent,
                         const void* key) {
  DeclareVariableReachable(*c.keyOps, parent, key);
}

void DeclarePayloadReachable(const CalculatedBTreeTypeInfo& c, ptr<const IPersistable> parent,
                             const void* payload) {
  if (c.payloadOps != nullptr) DeclareVariableReachable(*c.payloadOps, parent, payload);
}

// Makes the same checks only once and walks the key and the payload with a single visitor. The key
// is visited at the entry address itself.
void DeclareKeyAndPayloadReachable(const CalculatedBTreeTypeInfo& c, ptr<const IPersistable> parent,
                                   const void* entry) {
  if (!parent) return;
  const OID oid = GetOid(parent);
  if (oid.IsNull()) return;
  PSpace* ps = GetAssociatedPSpace(parent);
  if (ps == nullptr) return;
  AllocateOidsReachablePrefVisitor visitor(ps, oid.GetLow());
  if (c.keyOps->VisitPrefsInVariable != nullptr) c.keyOps->VisitPrefsInVariable(visitor, entry);
  if (c.payloadOps != nullptr && c.payloadOps->VisitPrefsInVariable != nullptr) {
    c.payloadOps->VisitPrefsInVariable(visitor, member_payload(c, entry));
  }
  visitor.Keep();
}

}  // namespace norv
