// BPlusTree: erasure with borrowing from and merging with a sibling, root collapse, clear.
//
// An underflowing child (fewer than kMinFill entries) is fixed by its parent with a sibling
// under the same parent: when neither sibling holds more than kMinFill entries the two merge
// (into the left one), otherwise the child takes entries from the fuller sibling (the right
// one on a tie) so that both end with half of their total.

#include <algorithm>
#include <cstring>

#include "containers/btree_internal.h"
#include "containers/btree_key_and_cref_slot.h"
#include "zoPersistStore/containers/btree.h"

namespace norv {

using detail::KeyAndCrefSlot;

std::uint64_t BPlusTree::erase(const void* key) {
  // A height of -1 marks a tree without a root node, so there is nothing to erase.
  if (height_ < 0) return 0;
  bool underflow = false;
  // A missing key returns 0 with no node changed. Underflow of the root itself is never repaired;
  // only an internal root that is left with no separator is collapsed below.
  if (!EraseInNode(Root(), height_, key, underflow)) return 0;
  if (height_ > 0) {
    auto* root = static_cast<InternalNode*>(Root().object());
    // A merge just below the root removed its last separator, so the root now leads only to
    // firstChild.
    if (root->count == 0) {
      // Collapse: the only child becomes the root.
      prefbase child = root->firstChild;
      // The reference is cleared before the old root is dropped, so that deleting that node cannot
      // reach the subtree that root_ now owns.
      root->firstChild.Clear();
      btree_detail::MarkDirty(root->AsIPersistable());
      root_ = child;
      --height_;
      btree_detail::MarkDirty(AsIPersistable());
      DropNode(root->AsIPersistable());
    }
  }
  return 1;
}

BPlusTree::Iterator BPlusTree::erase(Iterator it) {
  // The key is copied out because erasing destroys the entry the iterator points at; lower_bound
  // on the copy then finds the element that followed it, and the slot destroys the copy when it
  // goes out of scope.
  KeyAndCrefSlot key(GetCalculatedBTreeTypeInfo());
  GetCalculatedBTreeTypeInfo().keyOps->CopyConstructVariable(key.buffer(), it.key());
  key.fill();
  erase(key.contents());
  return lower_bound(key.contents());
}

void BPlusTree::clear() {
  if (height_ >= 0) {
    const ptr<IPersistable> root = root_.Get();
    // The free function drops the whole structure under the root, whereas the member DropNode
    // deletes a single node.
    btree_detail::DropNode(root);
  }
  root_.Clear();
  firstLeaf_ = nullptr;
  lastLeaf_ = nullptr;
  btree_detail::MarkDirty(AsIPersistable());
  height_ = -1;
  size_ = 0;
}

void BPlusTree::DropNode(ptr<IPersistable> node) {
  // The node holds no references any more, so deleting it alone deletes nothing else.
  if (btree_detail::IsPersistent(node)) AsyncPermanentlyDeleteObject(node);
}

bool BPlusTree::EraseInNode(ptr<IPersistable> node, std::int64_t level, const void* key,
                            bool& underflow) {
  // The level counts down to 0 at the leaves; with a height of 2 the root is at level 2, its
  // children at level 1, and their children are leaves.
  if (level <= 0) {
    auto* leaf = static_cast<LeafNode*>(node.object());
    const std::int64_t i = leaf->SearchLeaf(key);
    if (i < 0) return false;
    // The entry is destroyed first and the tail is then slid down over its slot; with count 5 and
    // i 1, entries 2..4 move to 1..3.
    leaf->DestroyEntries(i, 1);
    leaf->RelocateEntries(i, *leaf, i + 1, leaf->count - i - 1);
    --leaf->count;
    --size_;
    btree_detail::MarkDirty(leaf->AsIPersistable());
    btree_detail::MarkDirty(AsIPersistable());
    // The parent repairs the underflow; the caller at the top ignores it for a root leaf.
    underflow = leaf->count < BTreeNodeEntries::kMinFill;
    return true;
  }
  auto* n = static_cast<InternalNode*>(node.object());
  const std::int64_t i = n->FindChildIndexGivenKey(key);
  bool childUnderflow = false;
  // Passing level == 1 tells FollowChild that the children are leaves.
  if (!EraseInNode(FollowChild(n, i, level == 1), level - 1, key, childUnderflow)) return false;
  if (childUnderflow) FixUnderflow(n, i, level == 1);
  // Underflow is measured after FixUnderflow, because a merge removes one of n's entries.
  underflow = n->count < BTreeNodeEntries::kMinFill;
  return true;
}

void BPlusTree::FixUnderflow(InternalNode* parent, std::int64_t i, bool leaves) {
  const ptr<IPersistable> child = FollowChild(parent, i, leaves);
  // Index -1 names the child before the first separator, so a left sibling exists for any i >= 0
  // and a right one while i + 1 < count.
  const ptr<IPersistable> left = i >= 0 ? FollowChild(parent, i - 1, leaves) : nullptr;
  const ptr<IPersistable> right =
      i + 1 < parent->count ? FollowChild(parent, i + 1, leaves) : nullptr;
  const std::int64_t nL = left ? btree_detail::Entries(left).count : 0;
  const std::int64_t nR = right ? btree_detail::Entries(right).count : 0;
  // (l, r, s): the pair to merge or balance, and the parent entry that separates them.
  ptr<IPersistable> l = left;
  ptr<IPersistable> r = child;
  // Key(i) separates child i - 1 from child i.
  std::int64_t s = i;
  // The merge branch is taken when the child holds fewer than kMinFill entries and neither sibling
  // holds more than kMinFill, so the two nodes fit in one.
  if (std::max(nL, nR) <= BTreeNodeEntries::kMinFill) {
    // Only the first child (i == -1) lacks a left sibling; it then absorbs its right sibling
    // across Key(0).
    if (!left) {
      l = child;
      r = right;
      s = i + 1;
    }
    if (leaves) {
      MergeLeaves(static_cast<LeafNode*>(l.object()), static_cast<LeafNode*>(r.object()), parent,
                  s);
    } else {
      MergeInternals(static_cast<InternalNode*>(l.object()), static_cast<InternalNode*>(r.object()),
                     parent, s);
    }
    return;
  }
  // The child is below kMinFill and the chosen sibling is above it, so their counts differ by at
  // least 2 and each Balance call moves k >= 1 entries. On a tie, entries come from the right
  // sibling.
  if (nL <= nR) {
    l = child;
    r = right;
    s = i + 1;
  }
  if (leaves) {
    BalanceLeaves(static_cast<LeafNode*>(l.object()), static_cast<LeafNode*>(r.object()), parent,
                  s);
  } else {
    BalanceInternals(static_cast<InternalNode*>(l.object()), static_cast<InternalNode*>(r.object()),
                     parent, s);
  }
}

void BPlusTree::RemoveEntry(InternalNode* node, std::int64_t s) {
  node->DestroyEntries(s, 1);
  // Removing entry s drops the separator together with the reference to the right node that was
  // merged away.
  node->RelocateEntries(s, *node, s + 1, node->count - s - 1);
  --node->count;
  btree_detail::MarkDirty(node->AsIPersistable());
}

void BPlusTree::MergeLeaves(LeafNode* left, LeafNode* right, InternalNode* parent, std::int64_t s) {
  const std::int64_t moved = right->count;
  left->RelocateEntries(left->count, *right, 0, moved);
  left->count += moved;
  // Right's count becomes zero so that neither its destructor nor its deletion destroys the
  // entries that now live in left.
  right->count = 0;
  btree_detail::DeclareMovedPayloadsReachable(GetCalculatedBTreeTypeInfo(), left,
                                              left->count - moved, moved, right);
  left->next = right->next;
  if (LeafNode* n = right->next.Get()) {
    n->prev = left;
    btree_detail::MarkDirty(n->AsIPersistable());
  } else {
    // Right was the last leaf, so left becomes the end of the chain.
    lastLeaf_ = left;
    btree_detail::MarkDirty(AsIPersistable());
  }
  right->prev = nullptr;
  right->next = nullptr;
  btree_detail::MarkDirty(left->AsIPersistable());
  btree_detail::MarkDirty(right->AsIPersistable());
  // The parent entry is removed before the drop, so that nothing still references right when it is
  // deleted.
  RemoveEntry(parent, s);
  DropNode(right->AsIPersistable());
}

void BPlusTree::MergeInternals(InternalNode* left, InternalNode* right, InternalNode* parent,
                               std::int64_t s) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  // The separator comes down with right's first child.
  std::uint8_t* e = left->GetEntry(left->count);
  // The separator is copied rather than moved, because RemoveEntry destroys the parent's copy.
  // With left at 3 entries and right at 2, left ends with 6.
  c.keyOps->CopyConstructVariable(e, parent->Key(s));
  std::memcpy(e + c.crefOffset, &right->firstChild, sizeof(prefbase));
  // The reference was moved bitwise into left's new entry, so right must stop holding it.
  right->firstChild.Clear();
  left->RelocateEntries(left->count + 1, *right, 0, right->count);
  left->count += 1 + right->count;
  right->count = 0;
  btree_detail::MarkDirty(left->AsIPersistable());
  btree_detail::MarkDirty(right->AsIPersistable());
  RemoveEntry(parent, s);
  DropNode(right->AsIPersistable());
}

void BPlusTree::BalanceLeaves(LeafNode* left, LeafNode* right, InternalNode* parent,
                              std::int64_t s) {
  const std::int64_t nL = left->count;
  const std::int64_t nR = right->count;
  const std::int64_t t = nL + nR;
  if (nL < nR) {
    // Right to left: left ends with t/2.
    const std::int64_t k = t / 2 - nL;
    left->RelocateEntries(nL, *right, 0, k);
    right->RelocateEntries(0, *right, k, nR - k);
    left->count = t / 2;
    right->count = t - t / 2;
    btree_detail::DeclareMovedPayloadsReachable(GetCalculatedBTreeTypeInfo(), left, nL, k, right);
  } else {
    // Left to right: right ends with t/2.
    const std::int64_t k = t / 2 - nR;
    right->RelocateEntries(k, *right, 0, nR);
    right->RelocateEntries(0, *left, nL - k, k);
    left->count = t - t / 2;
    right->count = t / 2;
    btree_detail::DeclareMovedPayloadsReachable(GetCalculatedBTreeTypeInfo(), right, 0, k, left);
  }
  // In leaves the separator equals the first key of the right node.
  GetCalculatedBTreeTypeInfo().keyOps->AssignVariable(parent->Key(s), right->Key(0));
  btree_detail::MarkDirty(left->AsIPersistable());
  btree_detail::MarkDirty(right->AsIPersistable());
  btree_detail::MarkDirty(parent->AsIPersistable());
}

void BPlusTree::BalanceInternals(InternalNode* left, InternalNode* right, InternalNode* parent,
                                 std::int64_t s) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  const std::int64_t nL = left->count;
  const std::int64_t nR = right->count;
  const std::int64_t t = nL + nR;
  void* sep = parent->Key(s);
  if (nL < nR) {
    // Rotate k entries right to left through the separator.
    const std::int64_t k = t / 2 - nL;
    std::uint8_t* e = left->GetEntry(nL);
    // The separator key is moved out before entry k - 1 overwrites its slot below.
    left->RelocateKey(e, sep);
    std::memcpy(e + c.crefOffset, &right->firstChild, sizeof(prefbase));
    left->RelocateEntries(nL + 1, *right, 0, k - 1);
    std::uint8_t* up = right->GetEntry(k - 1);
    right->RelocateKey(sep, up);
    std::memcpy(&right->firstChild, up + c.crefOffset, sizeof(prefbase));
    right->RelocateEntries(0, *right, k, nR - k);
    left->count = nL + k;
    right->count = nR - k;
  } else {
    // Rotate k entries left to right through the separator.
    const std::int64_t k = t / 2 - nR;
    right->RelocateEntries(k, *right, 0, nR);
    std::uint8_t* e = right->GetEntry(k - 1);
    right->RelocateKey(e, sep);
    std::memcpy(e + c.crefOffset, &right->firstChild, sizeof(prefbase));
    right->RelocateEntries(0, *left, nL - k + 1, k - 1);
    std::uint8_t* up = left->GetEntry(nL - k);
    left->RelocateKey(sep, up);
    std::memcpy(&right->firstChild, up + c.crefOffset, sizeof(prefbase));
    left->count = nL - k;
    right->count = nR + k;
  }
  btree_detail::MarkDirty(left->AsIPersistable());
  btree_detail::MarkDirty(right->AsIPersistable());
  btree_detail::MarkDirty(parent->AsIPersistable());
}

}  // namespace norv
