#pragma once
// Entry-level operations of the B+ tree, for code that works on node entries directly.
//
// A leaf entry is a key followed by its payload (none for a set); an internal entry is a key
// followed by a child reference (cref<void>). Every operation takes the tree's
// CalculatedBTreeTypeInfo and goes through the key operations, then the payload operations or
// the child reference. Arrays are packed entries: n entries of GetKeyAndPayloadSize (leaf) or
// GetKeyAndCrefSize (internal) bytes each. Operations on an array of a set touch keys only.
//
// Thread-safety: that of the node holding the entries (its space lock, its PSpace current).

#include <cstdint>

#include "zoPersistStore/containers/btree_internal_node.h"
#include "zoPersistStore/containers/btree_leaf_node.h"
#include "zoPersistStore/containers/btree_type_info.h"
#include "zoPersistStore/residency/cref.h"

namespace norv {

// Pointers into one entry: the key is the entry itself; the payload (leaf) and the child
// reference (internal) follow the key at their offsets.
inline void* member_key(void* entry) { return entry; }
inline const void* member_key(const void* entry) { return entry; }
inline void* member_payload(const CalculatedBTreeTypeInfo& c, void* entry) {
  return static_cast<std::uint8_t*>(entry) + c.payloadOffset;
}
inline const void* member_payload(const CalculatedBTreeTypeInfo& c, const void* entry) {
  return static_cast<const std::uint8_t*>(entry) + c.payloadOffset;
}
inline cref<void>* member_cref(const CalculatedBTreeTypeInfo& c, void* entry) {
  return reinterpret_cast<cref<void>*>(static_cast<std::uint8_t*>(entry) + c.crefOffset);
}
inline const cref<void>* member_cref(const CalculatedBTreeTypeInfo& c, const void* entry) {
  return reinterpret_cast<const cref<void>*>(static_cast<const std::uint8_t*>(entry) +
                                             c.crefOffset);
}

// Entry i of a node's buffer (Requires: 0 <= i <= 100; 100 is one past the end).
inline void* GetEntry(const CalculatedBTreeTypeInfo& c, LeafNode* node, std::int64_t i) {
  return node->GetEntry(0) + i * c.keyAndPayloadSize;
}
inline const void* GetEntry(const CalculatedBTreeTypeInfo& c, const LeafNode* node,
                            std::int64_t i) {
  return node->GetEntry(0) + i * c.keyAndPayloadSize;
}
inline void* GetEntry(const CalculatedBTreeTypeInfo& c, InternalNode* node, std::int64_t i) {
  return node->GetEntry(0) + i * c.keyAndCrefSize;
}
inline const void* GetEntry(const CalculatedBTreeTypeInfo& c, const InternalNode* node,
                            std::int64_t i) {
  return node->GetEntry(0) + i * c.keyAndCrefSize;
}

// Construction and destruction. Constructing default-constructs n entries in raw memory (on a
// failure the entries already made are destroyed again); destroying leaves raw memory.
NORV_API void ConstructArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, void* first,
                                            std::int64_t n);
NORV_API void ConstructArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, void* first,
                                         std::int64_t n);
NORV_API void DestructArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, void* first,
                                           std::int64_t n);
NORV_API void DestructArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, void* first,
                                        std::int64_t n);
NORV_API void DestructKeyAndPayload(const CalculatedBTreeTypeInfo& c, void* entry);
NORV_API void DestructKeyAndCref(const CalculatedBTreeTypeInfo& c, void* entry);
inline void DestructLeafEntry(const CalculatedBTreeTypeInfo& c, void* entry) {
  DestructKeyAndPayload(c, entry);
}
inline void DestructInternalEntry(const CalculatedBTreeTypeInfo& c, void* entry) {
  DestructKeyAndCref(c, entry);
}

// The stored sections of a node: all keys, then all payloads or all children (as OIDs), as in
// the node records. Reading goes into constructed entries. Throw NorvSystemException for a
// type that cannot be stored or read, and what the archive or the types' readers throw.
NORV_API void SerialiseArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, Archive& ar,
                                            const void* first, std::int64_t n);
NORV_API void SerialiseArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, Archive& ar,
                                         const void* first, std::int64_t n);
NORV_API void DeserialiseArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, InputArchive& ar,
                                              void* first, std::int64_t n);
NORV_API void DeserialiseArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, InputArchive& ar,
                                           void* first, std::int64_t n);

// Visits: all keys, then all payloads or children. VisitObjects for the collector (in-memory
// references); VisitPrefs for the persistent references held.
NORV_API void VisitObjectsInArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c,
                                                 IObjectVisitor& v, const void* first,
                                                 std::int64_t n);
NORV_API void VisitObjectsInArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c,
                                              IObjectVisitor& v, const void* first,
                                              std::int64_t n);
NORV_API void VisitPrefsInArrayOfKeyAndPayload(const CalculatedBTreeTypeInfo& c, IPrefVisitor& v,
                                               const void* first, std::int64_t n);
NORV_API void VisitPrefsInArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, IPrefVisitor& v,
                                            const void* first, std::int64_t n);
NORV_API void VisitPrefsInKeyAndPayload(const CalculatedBTreeTypeInfo& c, IPrefVisitor& v,
                                        const void* entry);

// Moves of n live entries into raw slots; the source slots are raw afterwards. Move: between
// two nodes (the ranges do not overlap); Shift: within one node (they may). Values of the
// built-in types move as bytes, others through TypeOps::RelocateVariable, or else by copy and
// destruction (which may throw, leaving the entries half moved).
NORV_API void MoveLeafEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from,
                              std::int64_t n);
NORV_API void MoveInternalEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from,
                                  std::int64_t n);
NORV_API void ShiftLeafEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from,
                               std::int64_t n);
NORV_API void ShiftInternalEntries(const CalculatedBTreeTypeInfo& c, void* to, void* from,
                                   std::int64_t n);

// One value through the type operations. The payload forms do nothing for a set.
NORV_API void AssignKey(const CalculatedBTreeTypeInfo& c, void* key, const void* from);
NORV_API void AssignPayload(const CalculatedBTreeTypeInfo& c, void* payload, const void* from);
NORV_API void CopyConstructKey(const CalculatedBTreeTypeInfo& c, void* key, const void* from);
NORV_API void ConstructPayload(const CalculatedBTreeTypeInfo& c, void* payload);
// Moves one live key, or one whole internal entry, into a raw slot as above.
NORV_API void MoveKey(const CalculatedBTreeTypeInfo& c, void* to, void* from);
NORV_API void MoveKeyAndCref(const CalculatedBTreeTypeInfo& c, void* to, void* from);

// Leaf entries: keys equal and, for a map, payloads equal; key of a less than key of b, or for
// a map keys equal and payload of a less than payload of b.
NORV_API bool Equal(const CalculatedBTreeTypeInfo& c, const void* a, const void* b);
NORV_API bool Less(const CalculatedBTreeTypeInfo& c, const void* a, const void* b);

// Reachability: when `parent` is persistent (has an OID), every object that the value refers
// to becomes persistent in the parent's PSpace, near the parent. Nothing for a transient
// parent, a parent outside a PSpace, or a type without persistent references.
NORV_API void DeclareVariableReachable(const TypeOps& ops, ptr<const IPersistable> parent,
                                       const void* value);
NORV_API void DeclareKeyReachable(const CalculatedBTreeTypeInfo& c,
                                  ptr<const IPersistable> parent, const void* key);
// Nothing for a set.
NORV_API void DeclarePayloadReachable(const CalculatedBTreeTypeInfo& c,
                                      ptr<const IPersistable> parent, const void* payload);
// The key, then the payload of a leaf entry.
NORV_API void DeclareKeyAndPayloadReachable(const CalculatedBTreeTypeInfo& c,
                                            ptr<const IPersistable> parent, const void* entry);

}  // namespace norv
