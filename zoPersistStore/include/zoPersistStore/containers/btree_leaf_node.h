#pragma once
// A leaf of a B+ tree: up to 100 entries (key, payload) in ascending key order, keys unique,
// and the links to the leaves left and right of it.

#include <cstdint>

#include "zoPersistStore/containers/btree_node_entries.h"
#include "zoPersistStore/residency/cref.h"

namespace norv {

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

}  // namespace norv
