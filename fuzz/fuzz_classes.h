#pragma once
// The classes whose records the object-record and B+ tree node targets read, and their
// registration.

#include <cstdint>

#include "containers/xdeque_io.h"
#include "zoObject/object_mixin.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/containers/btree_nodes.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"

namespace norv::fuzz {

// A text (length-prefixed), a reference, a fixed-width number and a deque of OIDs.
class FuzzNote : public PersistableObject<FuzzNote> {
  NORV_REFLECTED_CLASS(FuzzNote, "fuzz::Note")

 public:
  void Serialise(Archive& ar) const {
    SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(text.size()));
    ar.WriteBytes(text.data(), text.size());
    next.Serialise(ar);
    ar.WriteFixed64(number);
    ar << oids;
  }
  void Deserialise(InputArchive& ar) {
    std::uint32_t n = 0;
    DeserialiseVariableLengthUint(ar, n);
    ar.Require(n);
    text.assign(reinterpret_cast<const char*>(ar.Position()), n);
    ar.Skip(n);
    next.Deserialise(ar);
    number = ar.ReadFixed64();
    ar >> oids;
  }
  void VisitPrefs(IPrefVisitor&) const {}

  xstring text;
  pref<IPersistable> next;
  std::uint64_t number = 0;
  OidDeque oids;
};

class FuzzEmpty : public PersistableObject<FuzzEmpty> {
  NORV_REFLECTED_CLASS(FuzzEmpty, "fuzz::Empty")

 public:
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
};

// Declares its fields: its records are declared-fields records, and a root record that holds
// its class id keeps its field schema.
class FuzzDeclared : public PersistableObject<FuzzDeclared> {
  NORV_REFLECTED_CLASS(FuzzDeclared, "fuzz::Declared")
  NORV_FIELDS(count, label, next, many)

 public:
  std::int32_t count = 0;
  xstring label;
  pref<IPersistable> next;
  xvector<pref<IPersistable>> many;
};

// Reflected but not persistable: its class id must be refused.
class FuzzPlain : public ReflectedObject<FuzzPlain> {
  NORV_REFLECTED_CLASS(FuzzPlain, "fuzz::Plain")
};

// Gives the three classes their class ids in `store` (in this order, so that a new store gives
// them the same ids every time) and returns the store.
inline PersistStore& RegisterFuzzClasses(PersistStore& store) {
  store.GetCid(FuzzNote::Class());
  store.GetCid(FuzzEmpty::Class());
  store.GetCid(FuzzPlain::Class());
  return store;
}

// The B+ tree's classes, then the element types of the trees whose nodes the B+ tree node
// target reads (64-bit integers, strings), in `store` (in this order, so that a new store gives
// them the same ids every time). Requires: a PSpace of `store` is current on the thread.
inline PersistStore& RegisterBTreeTypes(PersistStore& store) {
  BPlusTree::RegisterClasses();
  store.GetCid(BPlusTree::Class());
  store.GetCid(LeafNode::Class());
  store.GetCid(InternalNode::Class());
  for (EReflectionTag tag : {EReflectionTag::kInt64, EReflectionTag::kString}) {
    const auto desc = ReflectionByteCodeValue::Builtin(tag);
    GetPersistStoreTypeOpsId(desc.AsReflectionByteCode());
  }
  return store;
}

}  // namespace norv::fuzz
