// BPlusTree: descent, searches, iteration, insertion with splits, records and diagnostics.
// Erasure and rebalancing are in btree_erase.cc.
//
// Invariants between operations (checked by Validate):
//  (1) every node but the root holds kMinFill..kCapacity entries; an internal root holds >= 1;
//  (2) keys ascend strictly inside a node, and a child c_i holds keys in [k_i, k_(i+1));
//  (3) all leaves lie at depth height_, chained by prev/next in key order from firstLeaf_ to
//      lastLeaf_;
//  (4) size_ is the number of leaf entries.

#include "zoPersistStore/containers/btree.h"

#include <cstring>
#include <new>

#include "containers/btree_internal.h"
#include "containers/btree_key_and_cref_slot.h"
#include "identity/oid_serialisation.h"

namespace norv {

using detail::KeyAndCrefSlot;

namespace {
// BPlusTree keeps ordered fixed-size entries (a key, optionally followed by a payload) in LeafNode
// and InternalNode persistent objects joined by persistent references, with the leaves also
// chained by prev/next. Every search descends from Root through FollowChild, which checks each
// node's class and, when a reference is first bound, its element types. Insertion recurses through
// InsertInNode to InsertInLeaf, and a split hands its separator one level up in a KeyAndCrefSlot;
// FindOrInsert adds a new root when the old root splits. Each change marks the touched nodes and
// the tree dirty and declares new references reachable, so the next write stores them. Records are
// written at schema kTreeSchema and checked against kMaxHeight when read.
constexpr int kTreeSchema = 2;
constexpr std::int64_t kMaxHeight = 64;
}  // namespace

void BPlusTree::RegisterClasses() {
  BPlusTree::Class();
  LeafNode::Class();
  InternalNode::Class();
}

// Iterator.

void BPlusTree::Iterator::next() {
  // Past a leaf's last entry the iterator steps into the next leaf at index 0, after
  // CheckLeafFollows confirms the chain; on the last leaf it stays at index count, which is end().
  // Example: count 3, index 2 becomes 3, then the next leaf's 0.
  ++index_;
  if (index_ == leaf_->count && leaf_->next) {
    LeafNode* n = leaf_->next.GetNotNull();
    btree_detail::CheckLeafFollows(*leaf_, *n);
    leaf_ = n;
    index_ = 0;
  }
}

void BPlusTree::Iterator::prev() {
  // Before a leaf's first entry it moves to the previous leaf's last entry; on the first leaf it
  // stays at -1.
  --index_;
  if (index_ < 0 && leaf_->prev) {
    LeafNode* p = leaf_->prev.GetNotNull();
    btree_detail::CheckLeafFollows(*p, *leaf_);
    leaf_ = p;
    index_ = p->count - 1;
  } else if (index_ < 0) {
    index_ = -1;
  }
}

void* BPlusTree::Iterator::deref() const {
  // The caller may write through the returned pointer, so the leaf is marked dirty with trace on
  // write before the entry is handed out.
  btree_detail::MarkDirtyAndTraceOnWrite(leaf_->AsIPersistable());
  return leaf_->GetEntry(index_);
}

// Nodes.

LeafNode* BPlusTree::NewLeaf() {
  // Each new node is registered beside the tree's own object before any reference to it is stored.
  LeafNode* n = new LeafNode(typeInfo_);
  btree_detail::RegisterBeside(AsIObject(), n->AsIObject());
  return n;
}

InternalNode* BPlusTree::NewInternal() {
  InternalNode* n = new InternalNode(typeInfo_);
  btree_detail::RegisterBeside(AsIObject(), n->AsIObject());
  return n;
}

ptr<IPersistable> BPlusTree::Root() const {
  // Read before Get, which binds the reference: only a first binding checks the root's element
  // types, since a bound root passed that check already. A root at height 0 must be a LeafNode,
  // above it an InternalNode.
  const bool wasBound = static_cast<bool>(root_.GetBoundPtr());
  const ptr<IPersistable> p = root_.Get();
  if (!p) btree_detail::ThrowCorrupt(GetOid(), "the root reference is null");
  const bool leaf = height_ == 0;
  if (leaf ? !btree_detail::IsA<LeafNode>(p) : !btree_detail::IsA<InternalNode>(p)) {
    btree_detail::ThrowCorrupt(GetOid(), leaf ? "the root of height 0 is not a LeafNode"
                                              : "the root above height 0 is not an InternalNode");
  }
  if (!wasBound) {
    const BTreeNodeEntries& n = btree_detail::Entries(p);
    if (!n.typeInfo.SameTypes(typeInfo_)) {
      btree_detail::ThrowCorrupt(GetOid(), "the root's element types differ from the tree's");
    }
  }
  return p;
}

ptr<IPersistable> BPlusTree::FollowChild(InternalNode* parent, std::int64_t i, bool leaf) const {
  // Index -1 names the node's firstChild. `leaf` gives the class the child must have; as in Root,
  // element types are checked only on the reference's first binding.
  const prefbase& ref = parent->Child(i);
  const bool wasBound = static_cast<bool>(ref.GetBoundPtr());
  const ptr<IPersistable> p = ref.Get();
  if (!p) btree_detail::ThrowCorrupt(parent->GetOid(), "a child reference is null");
  if (leaf ? !btree_detail::IsA<LeafNode>(p) : !btree_detail::IsA<InternalNode>(p)) {
    btree_detail::ThrowCorrupt(parent->GetOid(),
                               leaf ? "a child above the leaves' level is not a LeafNode"
                                    : "a child of an upper level is not an InternalNode");
  }
  if (!wasBound) btree_detail::CheckLoadedChild(*parent, i, btree_detail::Entries(p), p);
  return p;
}

LeafNode* BPlusTree::ChildLeaf(InternalNode* parent, std::int64_t i) const {
  return static_cast<LeafNode*>(FollowChild(parent, i, true).object());
}

InternalNode* BPlusTree::ChildInternal(InternalNode* parent, std::int64_t i) const {
  return static_cast<InternalNode*>(FollowChild(parent, i, false).object());
}

LeafNode* BPlusTree::DescendToLeaf(const void* key) const {
  // Height -1 means a tree with no nodes. Each level follows FindChildIndexGivenKey, and level 1
  // is the last with internal nodes: height 2 goes root, internal node, leaf.
  if (height_ < 0) return nullptr;
  ptr<IPersistable> p = Root();
  for (std::int64_t level = height_; level > 0; --level) {
    auto* n = static_cast<InternalNode*>(p.object());
    p = FollowChild(n, n->FindChildIndexGivenKey(key), level == 1);
  }
  return static_cast<LeafNode*>(p.object());
}

// Searches.

BPlusTree::Iterator BPlusTree::begin() const {
  // An empty tree gives default iterators for both begin and end.
  if (height_ < 0) return Iterator();
  return Iterator(firstLeaf_.GetNotNull(), 0);
}

BPlusTree::Iterator BPlusTree::end() const {
  if (height_ < 0) return Iterator();
  LeafNode* last = lastLeaf_.GetNotNull();
  return Iterator(last, last->count);
}

BPlusTree::Iterator BPlusTree::find(const void* key) const {
  LeafNode* leaf = DescendToLeaf(key);
  if (leaf == nullptr) return Iterator();
  // SearchLeaf answers a negative index for an absent key, which becomes end().
  const std::int64_t i = leaf->SearchLeaf(key);
  return i >= 0 ? Iterator(leaf, i) : end();
}

BPlusTree::Iterator BPlusTree::lower_bound(const void* key) const {
  LeafNode* leaf = DescendToLeaf(key);
  if (leaf == nullptr) return Iterator();
  // A bound past the leaf's last entry is moved to the next leaf's first entry, so the iterator
  // names a real entry; only on the last leaf does it stay at count, which equals end().
  const std::int64_t b = leaf->lower_bound(key);
  if (b == leaf->count && leaf->next) {
    LeafNode* n = leaf->next.GetNotNull();
    btree_detail::CheckLeafFollows(*leaf, *n);
    return Iterator(n, 0);
  }
  return Iterator(leaf, b);
}

BPlusTree::Iterator BPlusTree::upper_bound(const void* key) const {
  LeafNode* leaf = DescendToLeaf(key);
  if (leaf == nullptr) return Iterator();
  // Same step to the next leaf as lower_bound.
  const std::int64_t b = leaf->upper_bound(key);
  if (b == leaf->count && leaf->next) {
    LeafNode* n = leaf->next.GetNotNull();
    btree_detail::CheckLeafFollows(*leaf, *n);
    return Iterator(n, 0);
  }
  return Iterator(leaf, b);
}

const void* BPlusTree::rFind(const void* key) const {
  // A read-only lookup: the leaf is not marked dirty, and an absent key or empty tree gives null.
  LeafNode* leaf = DescendToLeaf(key);
  if (leaf == nullptr) return nullptr;
  const std::int64_t i = leaf->SearchLeaf(key);
  return i >= 0 ? leaf->Payload(i) : nullptr;
}

// Insertion.

void* BPlusTree::operator[](const void* key) {
  wFindRet ret;
  // Creates the entry when absent (no payload source); the payload pointer returned is writable,
  // hence the trace on write.
  FindOrInsert(ret, key, nullptr, true);
  btree_detail::MarkDirtyAndTraceOnWrite(ret.leaf);
  return ret.payload;
}

bool BPlusTree::Insert(const void* key, const void* payload, bool replace) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  // Without a payload type the payload argument is ignored. Both values are checked as adoptable
  // before FindOrInsert changes anything.
  if (c.payloadOps == nullptr) payload = nullptr;
  btree_detail::CheckValueAdoptable(c.keyOps, AsIPersistable(), key);
  btree_detail::CheckValueAdoptable(c.payloadOps, AsIPersistable(), payload);
  wFindRet ret;
  FindOrInsert(ret, key, payload, true);
  // An existing key with `replace` false leaves the tree untouched and returns false; with
  // `replace` true the payload is assigned in place and the result is still false, since true
  // means only a new entry.
  if (!replace && !ret.inserted) return false;
  if (!ret.inserted && payload != nullptr) c.payloadOps->AssignVariable(ret.payload, payload);
  btree_detail::MarkDirtyAlways(ret.leaf);
  if (c.payloadOps != nullptr) {
    // The stored payload may hold references, so they are declared reachable from the leaf.
    btree_detail::DeclareValueReachable(c.payloadOps, ret.leaf, ret.payload);
  }
  return ret.inserted;
}

std::pair<BPlusTree::Iterator, bool> BPlusTree::insert(const void* e) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  // `e` is a whole entry: the key at its start, the payload at payloadOffset; it is passed as the
  // key too, since the key ops read only its leading key.
  const void* payload =
      c.payloadOps != nullptr ? static_cast<const std::uint8_t*>(e) + c.payloadOffset : nullptr;
  btree_detail::CheckValueAdoptable(c.keyOps, AsIPersistable(), e);
  btree_detail::CheckValueAdoptable(c.payloadOps, AsIPersistable(), payload);
  wFindRet ret;
  FindOrInsert(ret, e, payload, true);
  // An existing key changes nothing and returns its iterator with false.
  if (ret.inserted) {
    btree_detail::MarkDirtyAlways(ret.leaf);
    if (c.payloadOps != nullptr) {
      btree_detail::DeclareValueReachable(c.payloadOps, ret.leaf, ret.payload);
    }
  }
  return {ret.it, ret.inserted};
}

void BPlusTree::wFind(wFindRet& ret, const void* key, bool create) {
  // With `create` false a missing key leaves ret.leaf and ret.payload null.
  FindOrInsert(ret, key, nullptr, create);
  btree_detail::MarkDirtyAndTraceOnWrite(ret.leaf);
}

void BPlusTree::FindOrInsert(wFindRet& ret, const void* key, const void* payload, bool create) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  // An empty tree first gets one empty leaf as a height-0 root, which is also its first and last
  // leaf.
  if (height_ < 0) {
    LeafNode* leaf = NewLeaf();
    root_.Set(leaf->AsIPersistable());
    firstLeaf_ = leaf;
    lastLeaf_ = leaf;
    height_ = 0;
    btree_detail::MarkDirty(AsIPersistable());
    btree_detail::DeclareChild(AsIPersistable(), leaf->AsIPersistable());
  }
  KeyAndCrefSlot up(c);
  InsertInNode(Root(), height_, key, payload, create, ret, up);
  // A non-empty `up` means the root split: a new internal root takes the old root as firstChild
  // and the separator with its right node as its only entry. Example: a full root leaf splits into
  // 50 and 51 entries, the new root holds 1 entry and the height goes from 0 to 1.
  if (up.empty()) return;
  InternalNode* r = NewInternal();
  // The old root's reference is copied out before root_ is reset to the new node.
  r->firstChild = root_;
  MoveSlotInto(r, 0, up);
  r->count = 1;
  root_.Set(r->AsIPersistable());
  ++height_;
  btree_detail::MarkDirty(AsIPersistable());
  btree_detail::DeclareMovedChild(AsIPersistable(), r->AsIPersistable());
}

void BPlusTree::InsertInNode(ptr<IPersistable> node, std::int64_t level, const void* key,
                             const void* payload, bool create, wFindRet& ret, KeyAndCrefSlot& up) {
  if (level <= 0) {
    LeafNode* leaf = static_cast<LeafNode*>(node.object());
    InsertInLeaf(leaf, key, payload, create, ret, up);
    return;
  }
  auto* n = static_cast<InternalNode*>(node.object());
  // Each level has its own slot for the child's separator; putting it into `n` may split `n` in
  // turn and fill `up`.
  const ptr<IPersistable> child = FollowChild(n, n->FindChildIndexGivenKey(key), level == 1);
  KeyAndCrefSlot local(GetCalculatedBTreeTypeInfo());
  InsertInNode(child, level - 1, key, payload, create, ret, local);
  if (!local.empty()) InsertIntoInternalNode(n, local, up);
}

void BPlusTree::InsertInLeaf(LeafNode* leaf, const void* key, const void* payload, bool create,
                             wFindRet& ret, KeyAndCrefSlot& up) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  const std::int64_t p = leaf->lower_bound(key);
  // lower_bound gives the first key not below `key`; when `key` is not below it either, the two
  // are equal and the existing entry is returned.
  if (p < leaf->count && !c.keyOps->Less(key, leaf->Key(p))) {
    ret.leaf = leaf->AsIPersistable();
    ret.payload = leaf->Payload(p);
    ret.it = Iterator(leaf, p);
    ret.inserted = false;
    return;
  }
  if (!create) {
    // A miss without `create` reports an empty result and changes nothing.
    ret.leaf = nullptr;
    ret.payload = nullptr;
    ret.it = Iterator(nullptr, -1);
    ret.inserted = false;
    return;
  }
  // Everything that may throw (the copies into the new entry, the new leaf of a split and the
  // copy of its separator) comes before the first change: moving entries never throws, so a
  // failed insertion leaves the tree as it was. The entry is built first also because `key` and
  // `payload` may lie in this leaf.
  detail::LeafEntrySlot entry(c);
  entry.Build(key, payload);
  // With room, entries p..count-1 shift one place right and the new entry takes place p.
  if (leaf->count < BTreeNodeEntries::kCapacity) {
    leaf->RelocateEntries(p + 1, *leaf, p, leaf->count - p);
    leaf->RelocateEntryIn(p, entry.release());
    ++leaf->count;
    ++size_;
    btree_detail::MarkDirty(AsIPersistable());
    btree_detail::DeclareEntryReachable(c, leaf, p);
    btree_detail::MarkDirty(leaf->AsIPersistable());
    ret.leaf = leaf->AsIPersistable();
    ret.payload = leaf->Payload(p);
    ret.it = Iterator(leaf, p);
    ret.inserted = true;
    return;
  }

  // Split: the left leaf keeps 50 entries, the new right leaf takes 51 (the new one included),
  // and the first key of the right leaf goes up as the separator.
  constexpr std::int64_t kHalf = BTreeNodeEntries::kMinFill;
  // Example with p = 10: the right leaf takes old entries 49..99, the left shifts 10..48 to 11..49
  // and puts the new entry at 10. With p = 70 the right leaf takes 50..69, the new entry at 20,
  // then 70..99.
  constexpr std::int64_t kFull = BTreeNodeEntries::kCapacity;
  LeafNode* r = NewLeaf();
  // The separator is chosen before any entry moves, while Key(kHalf) and Key(kHalf - 1) still name
  // the old positions.
  const void* separator = p > kHalf    ? leaf->Key(kHalf)
                          : p == kHalf ? entry.key()
                                       : leaf->Key(kHalf - 1);
  std::uint8_t* e = up.buffer();
  // The separator is copied into `up` with a null child reference; the reference is set to the new
  // leaf only once it is linked and filled.
  c.keyOps->CopyConstructVariable(e, separator);
  new (e + c.crefOffset) prefbase();
  up.fill();
  LeafNode* target = nullptr;
  std::int64_t at = 0;
  if (p >= kHalf) {
    r->RelocateEntries(0, *leaf, kHalf, p - kHalf);
    r->RelocateEntries(p - kHalf + 1, *leaf, p, kFull - p);
    target = r;
    at = p - kHalf;
  } else {
    r->RelocateEntries(0, *leaf, kHalf - 1, kFull - kHalf + 1);
    leaf->RelocateEntries(p + 1, *leaf, p, kHalf - 1 - p);
    target = leaf;
    at = p;
  }
  target->RelocateEntryIn(at, entry.release());
  // The new entry adds one: 50 left plus 51 right is the old 100 plus 1.
  leaf->count = kHalf;
  r->count = kFull - kHalf + 1;

  // Link r after leaf.
  r->prev = leaf;
  // r goes between leaf and its old successor; when leaf was the last leaf, r becomes lastLeaf_.
  r->next = leaf->next;
  if (LeafNode* n = leaf->next.Get()) {
    n->prev = r;
    btree_detail::MarkDirty(n->AsIPersistable());
  } else {
    lastLeaf_ = r;
  }
  leaf->next = r;
  ++size_;
  btree_detail::MarkDirty(AsIPersistable());
  btree_detail::MarkDirty(leaf->AsIPersistable());
  btree_detail::DeclareMovedChild(leaf->AsIPersistable(), r->AsIPersistable());
  // A leaf written through a pointer since its last write may have had references stored into
  // the entries that moved: they count as new, as the leaf's own trace on write counts them.
  btree_detail::DeclareMovedPayloadsReachable(c, r, 0, r->count, leaf);
  btree_detail::MarkDirty(r->AsIPersistable());
  btree_detail::DeclareEntryReachable(c, target, at);
  up.Cref().Set(r->AsIPersistable());

  ret.leaf = target->AsIPersistable();
  ret.payload = target->Payload(at);
  ret.it = Iterator(target, at);
  ret.inserted = true;
}

void BPlusTree::MoveSlotInto(InternalNode* node, std::int64_t i, KeyAndCrefSlot& slot) const {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  // A move: the key is relocated and the child reference's bits are copied, then the slot is
  // released so it destroys neither. The caller must have opened place i.
  std::uint8_t* from = slot.contents();
  std::uint8_t* to = node->GetEntry(i);
  node->RelocateKey(to, from);
  std::memcpy(to + c.crefOffset, from + c.crefOffset, sizeof(prefbase));
  slot.release();
}

void BPlusTree::InsertIntoInternalNode(InternalNode* node, KeyAndCrefSlot& in,
                                       KeyAndCrefSlot& out) {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  // The nodes' entries are spaced keyAndCrefSize bytes apart; each entry's reference is the child
  // right of its key.
  const std::int64_t p =
      c.keyOps->LowerBound(node->GetEntry(0), static_cast<std::size_t>(c.keyAndCrefSize),
                           static_cast<std::size_t>(node->count), in.contents());
  constexpr std::int64_t kHalf = BTreeNodeEntries::kMinFill;
  constexpr std::int64_t kFull = BTreeNodeEntries::kCapacity;
  if (node->count < kFull) {
    node->RelocateEntries(p + 1, *node, p, node->count - p);
    MoveSlotInto(node, p, in);
    ++node->count;
    btree_detail::DeclareValueReachable(c.keyOps, node->AsIPersistable(), node->Key(p));
    btree_detail::MarkDirty(node->AsIPersistable());
    return;
  }

  // Split: 101 entries; the node keeps 50, the new right node 50, entry 50 moves up.
  InternalNode* r = NewInternal();
  // Example: with p = 70 the right node takes old entries 51..69, the new entry at 19, then
  // 70..99: 50 entries. With p <= 50 it takes old 50..99, and the node shifts p..49 right and puts
  // the new entry at p, so entry 50 is then either old 49 or the new entry.
  if (p > kHalf) {
    r->RelocateEntries(0, *node, kHalf + 1, p - kHalf - 1);
    MoveSlotInto(r, p - kHalf - 1, in);
    r->RelocateEntries(p - kHalf, *node, p, kFull - p);
    btree_detail::DeclareValueReachable(c.keyOps, node->AsIPersistable(), r->Key(p - kHalf - 1));
  } else {
    r->RelocateEntries(0, *node, kHalf, kFull - kHalf);
    node->RelocateEntries(p + 1, *node, p, kHalf - p);
    MoveSlotInto(node, p, in);
    btree_detail::DeclareValueReachable(c.keyOps, node->AsIPersistable(), node->Key(p));
  }
  // Entry 50 of the node moves up: its child becomes r's first child.
  std::uint8_t* mid = node->GetEntry(kHalf);
  // The child reference of entry 50 is moved bitwise into firstChild; lowering count to 50 leaves
  // that slot outside the node, so nothing destroys it twice.
  std::memcpy(&r->firstChild, mid + c.crefOffset, sizeof(prefbase));
  std::uint8_t* e = out.buffer();
  node->RelocateKey(e, mid);
  new (e + c.crefOffset) prefbase();
  out.fill();
  out.Cref().Set(r->AsIPersistable());
  node->count = kHalf;
  r->count = kFull - kHalf;
  btree_detail::MarkDirty(node->AsIPersistable());
  btree_detail::DeclareMovedChild(node->AsIPersistable(), r->AsIPersistable());
  btree_detail::MarkDirty(r->AsIPersistable());
}

// Diagnostics.

void BPlusTree::Write(xostream& os) const {
  // Prints the entries in key order, each as key, or key : payload when the tree has payloads.
  if (size_ == 0) {
    os << "{}";
    return;
  }
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  os << "\n{\n";
  {
    Indenter indent(os, 4);
    for (Iterator it = begin(); it.can_dereference(); it.next()) {
      btree_detail::PrintValue(os, c.keyOps, it.key());
      if (c.payloadOps != nullptr) {
        os << " : ";
        btree_detail::PrintValue(os, c.payloadOps, it.payload());
      }
      os << "\n";
    }
  }
  os << "}";
}

void BPlusTree::WriteNodes(xostream& os) const {
  // Prints the node structure: each internal node as its children interleaved with its separators,
  // leaves as key --> payload lines.
  if (height_ < 0) {
    os << "{}\n";
    return;
  }
  WriteNode(os, Root(), height_);
}

void BPlusTree::WriteNode(xostream& os, ptr<IPersistable> node, std::int64_t level) const {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  os << "{\n";
  {
    Indenter indent(os, 4);
    if (level == 0) {
      auto* leaf = static_cast<LeafNode*>(node.object());
      for (std::int64_t i = 0; i < leaf->count; ++i) {
        btree_detail::PrintValue(os, c.keyOps, leaf->Key(i));
        if (c.payloadOps != nullptr) {
          os << " --> ";
          btree_detail::PrintValue(os, c.payloadOps, leaf->Payload(i));
        }
        os << "\n";
      }
    } else {
      auto* n = static_cast<InternalNode*>(node.object());
      WriteNode(os, FollowChild(n, -1, level == 1), level - 1);
      for (std::int64_t i = 0; i < n->count; ++i) {
        btree_detail::PrintValue(os, c.keyOps, n->Key(i));
        os << "\n";
        WriteNode(os, FollowChild(n, i, level == 1), level - 1);
      }
    }
  }
  os << "}\n";
}

std::int64_t BPlusTree::GetNumNodes() const {
  // Counts every node once, binding (and so checking) each on the way.
  if (height_ < 0) return 0;
  return CountNodes(Root(), height_);
}

std::int64_t BPlusTree::CountNodes(ptr<IPersistable> node, std::int64_t level) const {
  if (level == 0) return 1;
  auto* n = static_cast<InternalNode*>(node.object());
  std::int64_t total = 1;
  for (std::int64_t i = -1; i < n->count; ++i) {
    total += CountNodes(FollowChild(n, i, level == 1), level - 1);
  }
  return total;
}

struct BPlusTree::ValidateState {
  LeafNode* first = nullptr;
  LeafNode* last = nullptr;
  std::int64_t entries = 0;
};

void BPlusTree::Validate() const {
  const OID self = OID::FromValue(GetOid());
  if (height_ < 0) {
    if (size_ != 0 || root_ || firstLeaf_ || lastLeaf_) {
      btree_detail::ThrowCorrupt(self, "a tree without nodes has entries or node references");
    }
    return;
  }
  ValidateState state;
  // ValidateNode visits children left to right, so the state collects the leaves in chain order;
  // the totals are then compared with size_, firstLeaf_ and lastLeaf_.
  ValidateNode(Root(), height_, nullptr, nullptr, state);
  if (state.entries != size_) {
    StringStream text;
    text << "size " << size_ << " but the leaves hold " << state.entries << " entries";
    btree_detail::ThrowCorrupt(self, text.str().c_str());
  }
  if (firstLeaf_.Get() != state.first)
    btree_detail::ThrowCorrupt(self, "first leaf is not the leftmost leaf");
  if (lastLeaf_.Get() != state.last)
    btree_detail::ThrowCorrupt(self, "last leaf is not the rightmost leaf");
  if (state.last->next) btree_detail::ThrowCorrupt(self, "the rightmost leaf has a next leaf");
}

void BPlusTree::ValidateNode(ptr<IPersistable> node, std::int64_t level, const void* lo,
                             const void* hi, ValidateState& state) const {
  const CalculatedBTreeTypeInfo& c = GetCalculatedBTreeTypeInfo();
  const BTreeNodeEntries& n = btree_detail::Entries(node);
  const OID oid = norv::GetOid(node);
  if (!n.typeInfo.SameTypes(typeInfo_))
    btree_detail::ThrowCorrupt(oid, "element types differ from the tree's");
  // A root leaf may be empty; an internal root needs at least one entry.
  const bool isRoot = level == height_;
  if (n.count > BTreeNodeEntries::kCapacity || (!isRoot && n.count < BTreeNodeEntries::kMinFill) ||
      (isRoot && level > 0 && n.count < 1)) {
    StringStream text;
    text << "holds " << n.count << " entries at level " << level << (isRoot ? " (root)" : "");
    btree_detail::ThrowCorrupt(oid, text.str().c_str());
  }
  for (std::int64_t i = 0; i < n.count; ++i) {
    if (i > 0 && !c.keyOps->Less(n.Key(i - 1), n.Key(i))) {
      btree_detail::ThrowCorrupt(oid, "keys are not strictly ascending");
    }
  }
  // lo and hi are the parent's bounds: child i gets [Key(i), Key(i+1)), firstChild inherits the
  // parent's lo and the last child its hi; null means unbounded.
  if (n.count > 0 && lo != nullptr && c.keyOps->Less(n.Key(0), lo)) {
    btree_detail::ThrowCorrupt(oid, "a key lies below its parent's separator");
  }
  if (n.count > 0 && hi != nullptr && !c.keyOps->Less(n.Key(n.count - 1), hi)) {
    btree_detail::ThrowCorrupt(oid, "a key is not below the next separator of its parent");
  }
  if (level == 0) {
    auto* leaf = static_cast<LeafNode*>(node.object());
    if (state.last == nullptr) {
      if (leaf->prev) btree_detail::ThrowCorrupt(oid, "the leftmost leaf has a prev leaf");
      state.first = leaf;
    } else {
      if (state.last->next.Get() != leaf)
        btree_detail::ThrowCorrupt(oid, "a leaf's next is not the leaf right of it");
      if (leaf->prev.Get() != state.last)
        btree_detail::ThrowCorrupt(oid, "a leaf's prev is not the leaf left of it");
    }
    state.last = leaf;
    state.entries += leaf->count;
    return;
  }
  auto* in = static_cast<InternalNode*>(node.object());
  for (std::int64_t i = -1; i < in->count; ++i) {
    const void* clo = i >= 0 ? in->Key(i) : lo;
    const void* chi = i + 1 < in->count ? in->Key(i + 1) : hi;
    ValidateNode(FollowChild(in, i, level == 1), level - 1, clo, chi, state);
  }
}

// Records and visits.

void BPlusTree::Serialise(Archive& ar) const {
  // Field order must match Deserialise. Height is stored plus one, so an empty tree's -1 is
  // written as 0 in an unsigned field.
  SerialiseSchema(ar, kTreeSchema);
  typeInfo_.Serialise(ar);
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(size_));
  firstLeaf_.Serialise(ar);
  lastLeaf_.Serialise(ar);
  root_.Serialise(ar);
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(height_ + 1));
}

void BPlusTree::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kTreeSchema, schema);
  typeInfo_.Deserialise(ar);
  std::int64_t size = 0;
  std::int64_t height = -1;
  // Records before schema 2 hold size and height as fixed 64-bit words.
  if (schema < 2) {
    size = static_cast<std::int64_t>(ar.ReadFixed64());
  } else {
    DeserialiseVariableLengthUint(ar, size);
  }
  firstLeaf_.Deserialise(ar);
  lastLeaf_.Deserialise(ar);
  root_.Deserialise(ar);
  if (schema < 2) {
    height = static_cast<std::int64_t>(ar.ReadFixed64());
  } else {
    std::int64_t h = 0;
    DeserialiseVariableLengthUint(ar, h);
    height = h - 1;
  }
  const OID self = OID::FromValue(GetOid());
  // size_ and height_ are assigned only after these checks pass. Example: a stored height field of
  // 0 gives height -1, which requires size 0 and three null references.
  if (height < -1 || height > kMaxHeight || size < 0) {
    btree_detail::ThrowCorrupt(self, "tree record: height or size out of range");
  }
  const bool anyRef = root_ || firstLeaf_ || lastLeaf_;
  if (height < 0 && (size != 0 || anyRef)) {
    btree_detail::ThrowCorrupt(self, "tree record: no nodes, but entries or node references");
  }
  if (height >= 0 && (!root_ || !firstLeaf_ || !lastLeaf_)) {
    btree_detail::ThrowCorrupt(self, "tree record: a node reference is null");
  }
  size_ = size;
  height_ = height;
}

void BPlusTree::VisitObjects(IObjectVisitor& v) const {
  // Visits the tree record's three node references.
  firstLeaf_.VisitObjects(v);
  lastLeaf_.VisitObjects(v);
  root_.VisitObjects(v);
}

}  // namespace norv
