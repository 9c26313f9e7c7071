#pragma once
// Helpers shared by the B+ tree's sources: dirty marking, reachability, checks of loaded nodes.
// Every function runs under the lock of the tree's space, with its PSpace current.

#include <cstdint>

#include "deletion/deletion_queue.h"
#include "writer/allocate_oids_pref_visitor.h"
#include "writer/object_flags.h"
#include "zoPersistStore/containers/btree_nodes.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv::btree_detail {

// Moves one value: as bytes, through the type's relocation (which never throws), or else by a
// copy (which may throw, leaving `from` intact and `to` raw) and the destruction of `from`.
void RelocateValue(const TypeOps& ops, bool asBytes, std::int64_t size, void* to, void* from);

// True when `p` is an object of class T. Each shared object has its own copy of T's tables, so
// the classes are compared when the tables differ.
template <class T>
bool IsA(ptr<const IPersistable> p) {
  return p.table() == &T::kPersistableTable ||
         &p.table()->GetReflectedClass(p.object()) == &T::Class();
}

inline bool IsPersistent(ptr<const IPersistable> p) {
  return p.table()->GetPersistObjState(p.object()).oid != 0;
}

// Queues a persistent object for writing unless its dirty flag is set; nothing for a
// transient one.
inline void MarkDirty(ptr<IPersistable> p) {
  if (!IsPersistent(p)) return;
  if ((p.table()->GetSysState(p.object()).flags.load(std::memory_order_relaxed) &
       kObjFlagPersistableDirty) != 0) {
    return;
  }
  MarkPersistentAsDirtyWithoutTrace(p);
}

// As MarkDirty without the flag test: the PSpace also counts the change (a payload may now
// reference another object).
inline void MarkDirtyAlways(ptr<IPersistable> p) {
  if (p && IsPersistent(p)) MarkPersistentAsDirtyWithoutTrace(p);
}

// A leaf whose payloads the caller may change through a pointer (operator[], wFind, an
// iterator) after this call: queued dirty and traced when next written, so that a transient
// object stored there then becomes persistent as Insert makes it at once.
inline void MarkDirtyAndTraceOnWrite(ptr<IPersistable> leaf) {
  if (leaf && IsPersistent(leaf)) MarkPersistentAsDirtyWithTrace(leaf);
}

// A new node under a persistent parent becomes persistent in the parent's PSpace, with the
// transient objects it reaches; the persistent objects it references count as referenced once
// more (a copied tree's payloads).
inline void DeclareChild(ptr<IPersistable> parent, ptr<IPersistable> child) {
  if (IsPersistent(parent) && !IsPersistent(child)) DeclareReachable(parent, child, true);
}

// As DeclareChild for a node of a split or a new root, whose entries and children moved in from
// other nodes of the tree: they are referenced from here instead, not once more.
inline void DeclareMovedChild(ptr<IPersistable> parent, ptr<IPersistable> child) {
  if (!IsPersistent(parent) || IsPersistent(child)) return;
  PSpace* ps = GetAssociatedPSpace(parent);
  if (ps == nullptr) return;
  DeletionQueue::MovingReferences moving(ps->GetDQ());
  ps->DeclareReachable(parent, child, true);
}

// The structure under `node`, whose one reference the tree just dropped, is deleted.
inline void DropNode(ptr<IPersistable> node) {
  if (!node || !IsPersistent(node)) return;
  if (PSpace* ps = GetAssociatedPSpace(node)) ps->GetDQ().DropSubTree(GetOid(node));
}

// Throws what making it persistent in `tree`'s PSpace would throw (an object of another
// PSpace's space) for a transient object that `value` (of `ops`) references or that one of them
// reaches, when `tree` is persistent; called before the tree changes, so a refused entry is
// never left in a leaf (nor a split left half done).
inline void CheckValueAdoptable(const TypeOps* ops, ptr<IPersistable> tree, const void* value) {
  if (ops == nullptr || value == nullptr || ops->VisitPrefsInVariable == nullptr ||
      !IsPersistent(tree)) {
    return;
  }
  const PSpace* ps = GetAssociatedPSpace(tree);
  if (ps == nullptr) return;
  CheckSubTreesAdoptableVisitor check(ps);
  ops->VisitPrefsInVariable(check, value);
}

// The objects that `value` (of `ops`) references become persistent when `parent` is.
inline void DeclareValueReachable(const TypeOps* ops, ptr<IPersistable> parent, const void* value) {
  if (ops == nullptr || ops->VisitPrefsInVariable == nullptr || !IsPersistent(parent)) return;
  PSpace* ps = GetAssociatedPSpace(parent);
  if (ps == nullptr) return;
  AllocateOidsPrefVisitor visitor(ps, GetOid(parent).GetLow());
  ops->VisitPrefsInVariable(visitor, value);
  visitor.Keep();
}

inline void DeclareEntryReachable(const CalculatedBTreeTypeInfo& c, LeafNode* leaf,
                                  std::int64_t i) {
  const ptr<IPersistable> p = leaf->AsIPersistable();
  DeclareValueReachable(c.keyOps, p, leaf->Key(i));
  if (c.payloadOps != nullptr) DeclareValueReachable(c.payloadOps, p, leaf->Payload(i));
}

// Payloads of entries [first, first + n) of `leaf` just moved there from leaf `from`. When
// `from` was written through a pointer since its last write (traced on write), they may hold
// objects stored since: transient ones become persistent now, and references to persistent ones
// count as new, since the leaf they left no longer holds them when it is traced and written.
// Otherwise they are the same references, moved.
inline void DeclareMovedPayloadsReachable(const CalculatedBTreeTypeInfo& c, LeafNode* leaf,
                                          std::int64_t first, std::int64_t n, LeafNode* from) {
  if (n <= 0 || c.payloadOps == nullptr || c.payloadOps->VisitPrefsInArray == nullptr) return;
  const ptr<IPersistable> p = leaf->AsIPersistable();
  if (!IsPersistent(p)) return;
  PSpace* ps = GetAssociatedPSpace(p);
  if (ps == nullptr) return;
  const ptr<IPersistable> source = from->AsIPersistable();
  if (IsPersistent(source) && !IsTraceOnWrite(source)) return;
  AllocateOidsPrefVisitor visitor(ps, GetOid(p).GetLow());
  c.payloadOps->VisitPrefsInArray(visitor, leaf->Payload(first),
                                  static_cast<std::size_t>(c.keyAndPayloadSize),
                                  static_cast<std::size_t>(n));
  visitor.Keep();
}

// Registers a new node with the space of the tree (or the thread's current space).
inline void RegisterBeside(ptr<IObject> tree, ptr<IObject> node) {
  if (CSpace* cs = GetAssociatedCSpace(tree)) {
    RegisterGcObject(cs, node);
  } else {
    RegisterGcObject(node);
  }
}

[[noreturn]] inline void ThrowCorrupt(OID node, const char* what) {
  StringStream text;
  text << "B+ tree node " << node << ": " << what;
  ThrowDamagedRecord(BTreeCorruptException(text.str()), {node, "object", {}, 0, -1});
}
[[noreturn]] inline void ThrowCorrupt(std::uint64_t node, const char* what) {
  ThrowCorrupt(OID::FromValue(node), what);
}

// The entries of a node known to be a LeafNode or an InternalNode.
inline const BTreeNodeEntries& Entries(ptr<IPersistable> p) {
  if (IsA<LeafNode>(p)) return *static_cast<LeafNode*>(p.object());
  return *static_cast<InternalNode*>(p.object());
}

// A child just loaded for entry i of `parent` must have the parent's types, hold entries, and
// lie in the key range that the parent gives it.
inline void CheckLoadedChild(const InternalNode& parent, std::int64_t i,
                             const BTreeNodeEntries& child, ptr<IPersistable> p) {
  const OID oid = GetOid(p);
  if (!child.typeInfo.SameTypes(parent.typeInfo))
    ThrowCorrupt(oid, "element types differ from its parent's");
  if (child.count < 1) ThrowCorrupt(oid, "a non-root node holds no entries");
  const TypeOps& k = *parent.Calc().keyOps;
  if (i >= 0 && k.Less(child.Key(0), parent.Key(i))) {
    ThrowCorrupt(oid, "a key lies below its parent's separator");
  }
  if (i + 1 < parent.count && !k.Less(child.Key(child.count - 1), parent.Key(i + 1))) {
    ThrowCorrupt(oid, "a key is not below the next separator of its parent");
  }
}

// `right` must be the leaf after `left`: same types, its keys above left's.
inline void CheckLeafFollows(const LeafNode& left, const LeafNode& right) {
  if (!right.typeInfo.SameTypes(left.typeInfo)) {
    ThrowCorrupt(right.GetOid(), "element types differ from the leaf beside it");
  }
  if (left.count > 0 && right.count > 0 &&
      !left.Calc().keyOps->Less(left.Key(left.count - 1), right.Key(0))) {
    ThrowCorrupt(right.GetOid(), "the leaf chain is out of key order");
  }
}

inline void PrintValue(xostream& os, const TypeOps* ops, const void* v) {
  if (ops->PrintVariable != nullptr) {
    ops->PrintVariable(os, v);
  } else {
    os << "?";
  }
}

}  // namespace norv::btree_detail
