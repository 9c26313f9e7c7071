// BPlusTree: copying, assigning and swapping whole trees, and the order of trees.

#include <utility>

#include "containers/btree_internal.h"
#include "zoPersistStore/containers/btree.h"

namespace norv {

namespace {

// Uses the type's Equal when it has one. Otherwise it treats two values as equal when neither is
// Less than the other. A type with neither function compares unequal to everything, even to
// itself.
bool EqualValues(const TypeOps* ops, const void* a, const void* b) {
  if (ops->Equal != nullptr) return ops->Equal(a, b);
  if (ops->Less != nullptr) return !ops->Less(a, b) && !ops->Less(b, a);
  return false;
}

// The keys must match, and the payloads must match too when the tree has a payload type. A
// keys-only tree compares keys alone.
bool EqualEntries(const CalculatedBTreeTypeInfo& c, const BPlusTree::Iterator& a,
                  const BPlusTree::Iterator& b) {
  if (!EqualValues(c.keyOps, a.key(), b.key())) return false;
  return c.payloadOps == nullptr || EqualValues(c.payloadOps, a.payload(), b.payload());
}

// Orders entries by key, and breaks a tie by payload only when the keys are equal and the payload
// type has Less. For example, keys 3 and 3 with payloads 1 and 2 give true. Keys 3 and 4 give true
// at once, without looking at the payloads.
bool LessEntries(const CalculatedBTreeTypeInfo& c, const BPlusTree::Iterator& a,
                 const BPlusTree::Iterator& b) {
  if (c.keyOps->Less(a.key(), b.key())) return true;
  if (c.keyOps->Less(b.key(), a.key()) || c.payloadOps == nullptr) return false;
  return EqualValues(c.keyOps, a.key(), b.key()) && c.payloadOps->Less != nullptr &&
         c.payloadOps->Less(a.payload(), b.payload());
}

}  // namespace

// Sets the type info first and then inserts every entry of `other` in iteration order, so the new
// tree has the same elements but its own nodes.
BPlusTree::BPlusTree(const BPlusTree& other) : typeInfo_(other.typeInfo_) {
  for (Iterator it = other.begin(); it.can_dereference(); it.next()) insert(it.const_deref());
}

// Swaps only the node structure and the size. typeInfo_ stays with each object, so callers must
// check or copy it themselves.
void BPlusTree::SwapMembers(BPlusTree& other) {
  std::swap(size_, other.size_);
  std::swap(firstLeaf_, other.firstLeaf_);
  std::swap(lastLeaf_, other.lastLeaf_);
  std::swap(root_, other.root_);
  std::swap(height_, other.height_);
}

// Does nothing for a transient tree or when height_ is negative, which is also the case where the
// code elsewhere never reads root_. Otherwise it hands the root to DropNode.
void BPlusTree::DropStructure() {
  if (height_ < 0 || !btree_detail::IsPersistent(AsIPersistable())) return;
  const ptr<IPersistable> root = root_.Get();
  btree_detail::DropNode(root);
}

// The copy is built before anything is touched, so a throw while copying leaves this tree as it
// was. After the swap, a persistent tree is marked dirty and its new root is declared as its
// child.
BPlusTree& BPlusTree::operator=(const BPlusTree& other) {
  if (this == &other) return *this;
  BPlusTree copy(other);
  const bool persistent = btree_detail::IsPersistent(AsIPersistable());
  if (persistent) DropStructure();
  SwapMembers(copy);
  typeInfo_ = other.typeInfo_;
  if (persistent) {
    btree_detail::MarkDirtyAlways(AsIPersistable());
    if (height_ >= 0) btree_detail::DeclareChild(AsIPersistable(), root_.GetNotNull());
  }
  // `copy` now holds the old nodes: transient ones are left to the collector.
  return *this;
}

void BPlusTree::SwapPersistentWithTransient(BPlusTree& p, BPlusTree& t) {
  BPlusTree copy(p);
  t.SwapMembers(copy);
  p.DropStructure();
  p.SwapMembers(copy);
  btree_detail::MarkDirtyAlways(p.AsIPersistable());
  if (p.height_ >= 0) btree_detail::DeclareChild(p.AsIPersistable(), p.root_.GetNotNull());
}

// When both trees are persistent or both are transient, the members are swapped directly. Only the
// persistent case then marks both trees dirty. A mixed pair goes through the helper with the
// persistent tree passed first.
void BPlusTree::swap(BPlusTree& other) {
  if (this == &other) return;
  if (!typeInfo_.SameTypes(other.typeInfo_)) {
    throw NorvSystemException("BPlusTree::swap: the trees have different element types");
  }
  const bool a = btree_detail::IsPersistent(AsIPersistable());
  const bool b = btree_detail::IsPersistent(other.AsIPersistable());
  if (a == b) {
    SwapMembers(other);
    if (a) {
      btree_detail::MarkDirtyAlways(AsIPersistable());
      btree_detail::MarkDirtyAlways(other.AsIPersistable());
    }
  } else if (a) {
    SwapPersistentWithTransient(*this, other);
  } else {
    SwapPersistentWithTransient(other, *this);
  }
}

// Trees with different element types count as equal only when both are empty. Otherwise
// equal-sized trees are walked in lockstep and compared entry by entry.
bool operator==(const BPlusTree& a, const BPlusTree& b) {
  if (a.size() != b.size()) return false;
  if (!a.typeInfo_.SameTypes(b.typeInfo_)) return a.size() == 0;
  if (a.size() == 0) return true;
  const CalculatedBTreeTypeInfo& c = a.GetCalculatedBTreeTypeInfo();
  BPlusTree::Iterator i = a.begin(), j = b.begin();
  for (; i.can_dereference() && j.can_dereference(); i.next(), j.next()) {
    if (!EqualEntries(c, i, j)) return false;
  }
  return true;
}

// Compares lexicographically. An empty b is never greater, and an empty a is less than any
// non-empty b. Trees with different types are never less in either direction. A pair that is
// neither less nor equal, such as incomparable values, ends the walk with false.
bool operator<(const BPlusTree& a, const BPlusTree& b) {
  if (b.size() == 0) return false;
  if (a.size() == 0) return true;
  if (!a.typeInfo_.SameTypes(b.typeInfo_)) return false;
  const CalculatedBTreeTypeInfo& c = a.GetCalculatedBTreeTypeInfo();
  BPlusTree::Iterator i = a.begin(), j = b.begin();
  for (; i.can_dereference() && j.can_dereference(); i.next(), j.next()) {
    if (LessEntries(c, i, j)) return true;
    if (LessEntries(c, j, i) || !EqualEntries(c, i, j)) return false;
  }
  // Reached only when every paired entry was equal, so a is less only if it ran out first. For
  // example, {1,2} is less than {1,2,3}.
  return !i.can_dereference() && j.can_dereference();
}

}  // namespace norv
