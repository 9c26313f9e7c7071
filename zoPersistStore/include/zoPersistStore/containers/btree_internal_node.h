#pragma once
// An internal node of a B+ tree: up to 100 entries (separator k_i, child c_i) in ascending key
// order and a first child. c_i holds the keys from k_i up to, not including, k_(i+1); the first
// child holds the keys below k_0.

#include <cstdint>

#include "zoPersistStore/containers/btree_node_entries.h"
#include "zoPersistStore/residency/cref.h"

namespace norv {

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

}  // namespace norv
