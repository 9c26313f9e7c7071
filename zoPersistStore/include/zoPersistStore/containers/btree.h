#pragma once
// BPlusTree: an ordered persistent map, or set, whose key and payload types are chosen at run
// time (type-ops ids of the store, handled through their TypeOps).
//
// The tree and each of its nodes are separate persistable objects. A node is reached from its
// parent through a child reference that holds the child's OID and, once followed, a pointer to
// it, so a search loads only the nodes on its path and a change rewrites only the nodes it
// touches; nodes not on a path may be evicted under the space's memory budget. Every node but
// the root holds 50..100 entries; all leaves lie at the same depth (height levels of internal
// nodes above them) and are chained left to right.
//
// Keys, payloads and entries are raw pointers to values of the tree's types: a leaf entry is
// the key, then the payload at GetPayloadOffset(). Pointers into the tree (payloads, entries,
// iterators) stay valid until the tree is next changed, and only while the caller keeps its
// space lock (the collector may evict nodes between locks).
//
// Persistence: a persistent tree (one with an OID) makes every node it creates persistent in its
// PSpace, and with it every transient object that the new entries reference; a transient object
// stored into a payload through a pointer (operator[], wFind, Iterator::deref) becomes
// persistent when its leaf is next written, or when a change moves the entry to another leaf. Nodes
// that a change drops (merged away, replaced as root, cleared) are handed to permanent deletion. A
// transient tree's nodes are transient objects of the tree's space, freed by the collector.
//
// Requires: the tree is registered with a space (BPlusTree::New) and kept alive there (a
// collection root or a reference from a live object).
// Thread-safety: one thread at a time, holding the tree's space lock with its PSpace current.

#include <cstdint>
#include <utility>

#include "zoPersistStore/containers/btree_nodes.h"
#include "zoPersistStore/containers/btree_type_info.h"
#include "zoPersistStore/residency/cref.h"

namespace norv {

namespace detail {
class KeyAndCrefSlot;
}  // namespace detail

class NORV_API BPlusTree : public PersistableObject<BPlusTree> {
  NORV_REFLECTED_CLASS(BPlusTree, "norv::BPlusTree")

 public:
  // A position: (leaf, index). end() is (last leaf, its count); the default is (null, 0).
  class NORV_API Iterator {
   public:
    Iterator() = default;
    Iterator(LeafNode* leaf, std::int64_t index) : leaf_(leaf), index_(index) {}

    bool can_dereference() const {
      return leaf_ != nullptr && index_ >= 0 && index_ < leaf_->count;
    }
    // Forward: to the next leaf's first entry past the end of a leaf, otherwise stays at
    // (last leaf, count). Requires: not end(). Throws BTreeCorruptException when the next leaf
    // does not continue the key order.
    void next();
    // Backward: to the previous leaf's last entry, or stays at (first leaf, -1).
    void prev();
    // The entry; deref marks the leaf dirty (the caller may change the payload, never the key),
    // and a transient object stored into the payload becomes persistent when the leaf is
    // next written.
    void* deref() const;
    const void* const_deref() const { return leaf_->GetEntry(index_); }
    const void* key() const { return const_deref(); }
    const void* payload() const { return leaf_->Payload(index_); }

    LeafNode* leaf() const { return leaf_; }
    std::int64_t index() const { return index_; }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.leaf_ == b.leaf_ && a.index_ == b.index_;
    }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

   private:
    LeafNode* leaf_ = nullptr;
    std::int64_t index_ = 0;
  };

  // The result of the writing search.
  struct wFindRet {
    ptr<IPersistable> leaf;
    void* payload = nullptr;
    Iterator it;
    bool inserted = false;
  };

  BPlusTree() = default;
  explicit BPlusTree(const BTreeTypeInfo& typeInfo) : typeInfo_(typeInfo) {}
  static ptr<IObject> sfnCreateInstance() { return (new BPlusTree())->AsIObject(); }
  // Registers BPlusTree, LeafNode and InternalNode with the reflection registry (the default
  // object target) unless they are registered already; a store must know them before it
  // reads a tree. Any thread.
  static void RegisterClasses();
  // Does nothing to the nodes: they are objects of their own.
  ~BPlusTree() = default;

  // Copying and swapping whole trees. A copy is a transient tree of `other`'s types whose
  // entries are copied in through the types' operations, into new nodes of the thread's current
  // space. Assigning to a persistent tree hands its old nodes to permanent deletion and makes
  // the copied nodes persistent; the tree takes `other`'s types.
  BPlusTree(const BPlusTree& other);
  BPlusTree& operator=(const BPlusTree& other);
  // Exchanges the contents. A persistent tree keeps its OID and ends up with persistent nodes;
  // a transient one with transient nodes (it receives a copy of a persistent partner's
  // entries, whose old nodes are deleted). Throws NorvSystemException when the element types
  // differ.
  void swap(BPlusTree& other);
  // Entry by entry: keys (and payloads of a map) equal; lexicographic order of the entries.
  // They mark nothing dirty.
  friend NORV_API bool operator==(const BPlusTree& a, const BPlusTree& b);
  friend bool operator!=(const BPlusTree& a, const BPlusTree& b) { return !(a == b); }
  friend NORV_API bool operator<(const BPlusTree& a, const BPlusTree& b);
  friend bool operator>(const BPlusTree& a, const BPlusTree& b) { return b < a; }
  friend bool operator<=(const BPlusTree& a, const BPlusTree& b) { return !(b < a); }
  friend bool operator>=(const BPlusTree& a, const BPlusTree& b) { return !(a < b); }

  std::int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Levels of internal nodes above the leaves; -1 for a tree without nodes.
  std::int64_t GetHeight() const { return height_; }
  const BTreeTypeInfo& GetTypeInfo() const { return typeInfo_; }
  const CalculatedBTreeTypeInfo& GetCalculatedBTreeTypeInfo() const {
    return typeInfo_.GetCalculatedBTreeTypeInfo();
  }
  bool IsSet() const { return typeInfo_.IsSet(); }
  std::int64_t GetPayloadOffset() const { return GetCalculatedBTreeTypeInfo().payloadOffset; }

  // Searches. They load the nodes on their path (throwing DerefDanglingOidException for a
  // missing node and BTreeCorruptException for a damaged one) and mark nothing dirty.
  Iterator begin() const;
  Iterator end() const;
  // The entry with `key`, or end().
  Iterator find(const void* key) const;
  // The first entry whose key is not less than / greater than `key` (end() when none).
  Iterator lower_bound(const void* key) const;
  Iterator upper_bound(const void* key) const;
  // The payload of `key`, or null.
  const void* rFind(const void* key) const;
  const void* operator[](const void* key) const { return rFind(key); }
  std::int64_t count(const void* key) const { return rFind(key) != nullptr ? 1 : 0; }

  // Changes. Keys and payloads are copied in through their TypeOps. An insertion whose copy of
  // a key or payload throws leaves the tree as it was, for element types that move without
  // throwing (TypeOps::RelocateVariable: every type with a non-throwing move; see
  // BTreeNodeEntries::RelocateEntries for the others).
  // The payload of `key`, inserted default-constructed when absent; the leaf is marked dirty,
  // and a transient object stored into the payload becomes persistent when the leaf is next
  // written (PSpace::MarkPersistableAsDirtyWithTrace), as Insert makes it at once.
  void* operator[](const void* key);
  // Inserts (key, payload), or with `replace` assigns the payload of an existing key; a null
  // payload leaves a new entry default-constructed. True when the key was new. `key` and
  // `payload` may point into this tree (another entry's payload): the entry gets the values
  // they had at the call.
  bool Insert(const void* key, const void* payload, bool replace);
  // For sets.
  bool Insert(const void* key) { return Insert(key, nullptr, false); }
  // Inserts the entry `e` (key, payload at GetPayloadOffset()) unless its key exists; returns
  // its position and whether it was inserted. An existing entry is left unchanged.
  std::pair<Iterator, bool> insert(const void* e);
  // 1 when an entry was removed, else 0.
  std::uint64_t erase(const void* key);
  // Removes the entry at `it` (Requires: it.can_dereference()); returns the position of the
  // entry after it.
  Iterator erase(Iterator it);
  // Removes all nodes; the tree returns to height -1.
  void clear();
  // The writing search: finds `key`, inserting a default entry when absent and `create` is set;
  // the leaf found is marked as by operator[]. Without `create` an absent key gives (null,
  // null, (null, -1), false). Creates the first node even without `create`.
  void wFind(wFindRet& ret, const void* key, bool create);

  // "{}" for an empty tree, else each entry on a line ("key : payload").
  void Write(xostream& os) const;
  // The node structure, one node per brace block.
  void WriteNodes(xostream& os) const;
  // Walks every node and throws BTreeCorruptException naming the first violation of: node
  // classes by level, element types, fill bounds (non-root 50..100, an internal root >= 1),
  // strictly ascending keys inside their parent's key range, the leaf chain (first, last,
  // prev and next against the order of the leaves), and the entry count against size().
  void Validate() const;
  // Nodes reachable from the root; 0 without nodes.
  std::int64_t GetNumNodes() const;

  // Record, schema 2: schema, key type, payload type, size, first leaf, last leaf, root (OIDs),
  // height + 1. Schema 1 stores size and height (as is) in 8 bytes each.
  void Serialise(Archive& ar) const;
  // Throws BTreeCorruptException for inconsistent fields.
  void Deserialise(InputArchive& ar);
  // The root only: the nodes form a strict tree under it.
  void VisitPrefs(IPrefVisitor& v) const { v.VisitPref(root_); }
  void VisitObjects(IObjectVisitor& v) const;
  bool RepresentsSubTree() const { return true; }
  void OnCreate(bool) {}

 private:
  friend class Iterator;

  LeafNode* NewLeaf();
  InternalNode* NewInternal();
  // The root as a node of the kind its height needs.
  ptr<IPersistable> Root() const;
  LeafNode* DescendToLeaf(const void* key) const;
  // Child i of `parent` at `childLevel`, loaded if needed and checked: class, types, and for a
  // newly loaded child its key range.
  LeafNode* ChildLeaf(InternalNode* parent, std::int64_t i) const;
  InternalNode* ChildInternal(InternalNode* parent, std::int64_t i) const;
  ptr<IPersistable> FollowChild(InternalNode* parent, std::int64_t i, bool leaf) const;

  // wFind, giving a new entry a copy of `payload` (a default payload when null).
  void FindOrInsert(wFindRet& ret, const void* key, const void* payload, bool create);
  void InsertInNode(ptr<IPersistable> node, std::int64_t level, const void* key,
                    const void* payload, bool create, wFindRet& ret, detail::KeyAndCrefSlot& up);
  void InsertInLeaf(LeafNode* leaf, const void* key, const void* payload, bool create,
                    wFindRet& ret, detail::KeyAndCrefSlot& up);
  void InsertIntoInternalNode(InternalNode* node, detail::KeyAndCrefSlot& in,
                              detail::KeyAndCrefSlot& out);
  void MoveSlotInto(InternalNode* node, std::int64_t i, detail::KeyAndCrefSlot& slot) const;

  bool EraseInNode(ptr<IPersistable> node, std::int64_t level, const void* key, bool& underflow);
  void FixUnderflow(InternalNode* parent, std::int64_t i, bool leaves);
  void MergeLeaves(LeafNode* left, LeafNode* right, InternalNode* parent, std::int64_t s);
  void MergeInternals(InternalNode* left, InternalNode* right, InternalNode* parent,
                      std::int64_t s);
  void BalanceLeaves(LeafNode* left, LeafNode* right, InternalNode* parent, std::int64_t s);
  void BalanceInternals(InternalNode* left, InternalNode* right, InternalNode* parent,
                        std::int64_t s);
  void RemoveEntry(InternalNode* node, std::int64_t s);
  // Hands a node that no longer holds references to permanent deletion.
  void DropNode(ptr<IPersistable> node);

  // Exchanges size, leaves, root and height (not the types).
  void SwapMembers(BPlusTree& other);
  // Hands the node structure of a persistent tree to permanent deletion (nothing else changes).
  void DropStructure();
  static void SwapPersistentWithTransient(BPlusTree& p, BPlusTree& t);

  std::int64_t CountNodes(ptr<IPersistable> node, std::int64_t level) const;
  void WriteNode(xostream& os, ptr<IPersistable> node, std::int64_t level) const;
  struct ValidateState;
  void ValidateNode(ptr<IPersistable> node, std::int64_t level, const void* lo, const void* hi,
                    ValidateState& state) const;

  // The record's fields.
  std::int64_t size_ = 0;
  cref<LeafNode> firstLeaf_;
  cref<LeafNode> lastLeaf_;
  prefbase root_;  // a LeafNode at height 0, an InternalNode above
  std::int64_t height_ = -1;
  BTreeTypeInfo typeInfo_;
};

}  // namespace norv
