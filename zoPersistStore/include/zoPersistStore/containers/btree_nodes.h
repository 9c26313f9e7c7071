#pragma once
// The nodes of a B+ tree (BTree in btree.h): the entry buffer both node kinds share, the
// internal node and the leaf, and the entry-level operations for code that works on node
// entries directly. The sections below open with what each part guarantees.
//
// Thread-safety: under the lock of the node's space, with its PSpace current (the type
// operations are looked up in that PSpace's store on first use).

#include <cstdint>

#include "zoObject/object_mixin.h"
#include "zoPersistStore/containers/btree_type_info.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/residency/prefbase.h"
#include "zoUtils/vector_of_byte.h"

namespace norv {

// ---- Node entries --------------------------------------------------------------------
// The entry buffer that both node kinds of a B+ tree share.
//
// A node holds at most kCapacity entries in a buffer sized once, at creation or first read, and
// zero-filled; it never grows or shrinks. Entries [0, count) are live (constructed), the rest
// are raw bytes. A leaf entry is a key followed by its payload (none for a set); an internal
// entry is a key (separator) followed by a child reference (prefbase, moved as plain bytes).
// Offsets and sizes come from the node's CalculatedBTreeTypeInfo.

class NORV_API BTreeNodeEntries {
 public:
  static constexpr std::int64_t kCapacity = 100;
  // Every node but the root holds at least this many entries between operations.
  static constexpr std::int64_t kMinFill = 50;

  BTreeNodeEntries(const BTreeNodeEntries&) = delete;
  BTreeNodeEntries& operator=(const BTreeNodeEntries&) = delete;

  const CalculatedBTreeTypeInfo& Calc() const { return typeInfo.GetCalculatedBTreeTypeInfo(); }
  bool IsInternal() const { return internal_; }
  std::int64_t EntrySize() const {
    const CalculatedBTreeTypeInfo& c = Calc();
    return internal_ ? c.keyAndCrefSize : c.keyAndPayloadSize;
  }
  // Requires: 0 <= i <= kCapacity (i == kCapacity: one past the end).
  std::uint8_t* GetEntry(std::int64_t i) { return entries_.data() + i * EntrySize(); }
  const std::uint8_t* GetEntry(std::int64_t i) const { return entries_.data() + i * EntrySize(); }
  const void* Key(std::int64_t i) const { return GetEntry(i); }
  void* Key(std::int64_t i) { return GetEntry(i); }

  // Moves n live entries of `from` (this node or another of the same types) starting at
  // `fromIndex` to the dead slots of this node starting at `toIndex`; overlapping ranges of one
  // node are handled. The source slots are dead afterwards. Counts are left to the caller.
  // The moves never throw when the element types relocate (TypeOps::RelocateVariable, or as
  // bytes); a type without relocation moves by copying, and a copy that throws leaves the
  // entries half moved.
  void RelocateEntries(std::int64_t toIndex, BTreeNodeEntries& from, std::int64_t fromIndex,
                       std::int64_t n);
  // Destroys n live entries starting at `first`.
  void DestroyEntries(std::int64_t first, std::int64_t n);
  // Moves the value of key `from` into the dead key slot `to` (same types); `from` is dead
  // afterwards.
  void RelocateKey(void* to, void* from) const;
  // Moves the entry at `from`, laid out as this node's entries but held outside any node, into
  // the dead slot i; `from` is dead afterwards.
  void RelocateEntryIn(std::int64_t i, std::uint8_t* from) { RelocateOne(GetEntry(i), from); }

  // Live entries; kept equal to the constructed entries of the buffer.
  std::int64_t count = 0;
  BTreeTypeInfo typeInfo;

 protected:
  explicit BTreeNodeEntries(bool internal) : internal_(internal) {}
  ~BTreeNodeEntries();

  // Sizes the buffer for kCapacity zeroed entries, once.
  void InitEntrysBuffer();
  // A node record is: head (schema, key type, payload type), the node kind's links, then the
  // entries (count, keys, then payloads or children, each section in entry order).
  void SerialiseHead(Archive& ar) const;
  // Reads the head and adopts the stored types; returns the record's schema.
  int DeserialiseHead(InputArchive& ar);
  void SerialiseEntries(Archive& ar) const;
  // Reads a stored node's entries in place: brings the live entries to the stored count
  // (constructing or destroying), then reads keys, then payloads or children. Throws
  // BTreeCorruptException, naming `self`, for a count out of range or keys not strictly
  // ascending, and what the archive or the types' readers throw; the node stays destructible
  // on every path.
  void DeserialiseEntries(InputArchive& ar, int schema, OID self);
  void VisitEntryPrefs(IPrefVisitor& v) const;
  void VisitEntryObjects(IObjectVisitor& v) const;

 private:
  // Records the stored type ids: a node holding entries of other types destroys them first.
  void AdoptStoredTypes(const BTreeTypeInfo& stored);
  void RelocateOne(std::uint8_t* to, std::uint8_t* from) const;
  prefbase& ChildAt(std::uint8_t* entry) const {
    return *reinterpret_cast<prefbase*>(entry + Calc().crefOffset);
  }

  VectorOfByte entries_;
  const bool internal_;
};

// ---- Internal nodes ------------------------------------------------------------------
// An internal node of a B+ tree: up to 100 entries (separator k_i, child c_i) in ascending key
// order and a first child. c_i holds the keys from k_i up to, not including, k_(i+1); the first
// child holds the keys below k_0.

// Created by its tree or by the record layer (sfnCreateInstance, then Deserialise). Record,
// schema 2: schema, key type, payload type, first child OID, count, the keys, then the
// children's OIDs. Schema 1 stores the count as 8 bytes. A child reference holds an OID until
// followed; the tree follows it in the thread's current PSpace.
// Thread-safety: under the lock of its space, with its PSpace current.
class NORV_API InternalNode : public PersistableObject<InternalNode>, public BTreeNodeEntries {
  NORV_REFLECTED_CLASS(InternalNode, "norv::InternalNode")

 public:
  InternalNode() : BTreeNodeEntries(true) {}
  explicit InternalNode(const BTreeTypeInfo& ti);
  static ptr<IObject> sfnCreateInstance() { return (new InternalNode())->AsIObject(); }

  const CalculatedBTreeTypeInfo& GetCalculatedBTreeTypeInfo() const { return Calc(); }
  // The child reference of entry i; i == -1 gives the first child.
  prefbase& Child(std::int64_t i) {
    return i < 0 ? firstChild : *reinterpret_cast<prefbase*>(GetEntry(i) + Calc().crefOffset);
  }
  const prefbase& Child(std::int64_t i) const { return const_cast<InternalNode*>(this)->Child(i); }
  // The index of the entry whose child holds `key` (the last separator <= key), or -1 for the
  // first child.
  std::int64_t FindChildIndexGivenKey(const void* key) const {
    const CalculatedBTreeTypeInfo& c = Calc();
    return c.keyOps->ReverseLowerBound(GetEntry(0), static_cast<std::size_t>(c.keyAndCrefSize),
                                       static_cast<std::size_t>(count), key);
  }
  // That child, loaded if needed (prefbase::Get), with its index.
  std::pair<ptr<IPersistable>, std::int64_t> FindChildGivenKey2(const void* key) const {
    const std::int64_t i = FindChildIndexGivenKey(key);
    return {Child(i).Get(), i};
  }
  ptr<IPersistable> FindChildGivenKey(const void* key) const {
    return FindChildGivenKey2(key).first;
  }

  void Serialise(Archive& ar) const;
  // Throws BTreeCorruptException for a damaged record (see BTreeNodeEntries).
  void Deserialise(InputArchive& ar);
  void VisitPrefs(IPrefVisitor& v) const;
  void VisitObjects(IObjectVisitor& v) const;
  bool RepresentsSubTree() const { return true; }
  void OnCreate(bool) {}

  cref<void> firstChild;
};

// ---- Leaves --------------------------------------------------------------------------
// A leaf of a B+ tree: up to 100 entries (key, payload) in ascending key order, keys unique,
// and the links to the leaves left and right of it.

// Created by its tree (registered with the tree's space) or by the record layer
// (sfnCreateInstance, then Deserialise). Record, schema 2: schema, key type, payload type,
// prev OID, next OID, count, the keys, then the payloads (absent for a set). Schema 1 stores
// the count as 8 bytes. VisitPrefs visits the references inside keys and payloads, never prev
// and next, so a deletion walk from a leaf stays inside it.
// Thread-safety: under the lock of its space, with its PSpace current.
class NORV_API LeafNode : public PersistableObject<LeafNode>, public BTreeNodeEntries {
  NORV_REFLECTED_CLASS(LeafNode, "norv::LeafNode")

 public:
  LeafNode() : BTreeNodeEntries(false) {}
  // A node for `ti`'s types with a zeroed buffer for kCapacity entries.
  explicit LeafNode(const BTreeTypeInfo& ti);
  static ptr<IObject> sfnCreateInstance() { return (new LeafNode())->AsIObject(); }

  const CalculatedBTreeTypeInfo& GetCalculatedBTreeTypeInfo() const { return Calc(); }
  void* Payload(std::int64_t i) { return GetEntry(i) + Calc().payloadOffset; }
  const void* Payload(std::int64_t i) const { return GetEntry(i) + Calc().payloadOffset; }

  // Index of the entry whose key equals `key`, or -1.
  std::int64_t SearchLeaf(const void* key) const;
  std::int64_t lower_bound(const void* key) const;
  std::int64_t upper_bound(const void* key) const;

  void Serialise(Archive& ar) const;
  // Throws BTreeCorruptException for a damaged record (see BTreeNodeEntries).
  void Deserialise(InputArchive& ar);
  void VisitPrefs(IPrefVisitor& v) const { VisitEntryPrefs(v); }
  void VisitObjects(IObjectVisitor& v) const;
  bool RepresentsSubTree() const { return true; }
  void OnCreate(bool) {}

  cref<LeafNode> prev;
  cref<LeafNode> next;
};

// ---- Entry-level operations ----------------------------------------------------------
// Entry-level operations of the B+ tree, for code that works on node entries directly.
//
// A leaf entry is a key followed by its payload (none for a set); an internal entry is a key
// followed by a child reference (cref<void>). Every operation takes the tree's
// CalculatedBTreeTypeInfo and goes through the key operations, then the payload operations or
// the child reference. Arrays are packed entries: n entries of GetKeyAndPayloadSize (leaf) or
// GetKeyAndCrefSize (internal) bytes each. Operations on an array of a set touch keys only.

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
NORV_API void VisitObjectsInArrayOfKeyAndCref(const CalculatedBTreeTypeInfo& c, IObjectVisitor& v,
                                              const void* first, std::int64_t n);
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
NORV_API void DeclareKeyReachable(const CalculatedBTreeTypeInfo& c, ptr<const IPersistable> parent,
                                  const void* key);
// Nothing for a set.
NORV_API void DeclarePayloadReachable(const CalculatedBTreeTypeInfo& c,
                                      ptr<const IPersistable> parent, const void* payload);
// The key, then the payload of a leaf entry.
NORV_API void DeclareKeyAndPayloadReachable(const CalculatedBTreeTypeInfo& c,
                                            ptr<const IPersistable> parent, const void* entry);

}  // namespace norv
