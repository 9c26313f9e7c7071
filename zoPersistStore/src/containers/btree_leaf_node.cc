#include "zoPersistStore/containers/btree_leaf_node.h"

#include "zoPersistStore/identity/oid_serialisation.h"

namespace norv {

namespace {
constexpr int kNodeSchema = 2;
}  // namespace

LeafNode::LeafNode(const BTreeTypeInfo& ti) : BTreeNodeEntries(false) {
  typeInfo = ti;
  InitEntrysBuffer();
}

std::int64_t LeafNode::SearchLeaf(const void* key) const {
  const CalculatedBTreeTypeInfo& c = Calc();
  const std::int64_t i =
      c.keyOps->LowerBound(GetEntry(0), static_cast<std::size_t>(c.keyAndPayloadSize),
                           static_cast<std::size_t>(count), key);
  return i < count && !c.keyOps->Less(key, Key(i)) ? i : -1;
}

std::int64_t LeafNode::lower_bound(const void* key) const {
  const CalculatedBTreeTypeInfo& c = Calc();
  return c.keyOps->LowerBound(GetEntry(0), static_cast<std::size_t>(c.keyAndPayloadSize),
                              static_cast<std::size_t>(count), key);
}

std::int64_t LeafNode::upper_bound(const void* key) const {
  const CalculatedBTreeTypeInfo& c = Calc();
  return c.keyOps->UpperBound(GetEntry(0), static_cast<std::size_t>(c.keyAndPayloadSize),
                              static_cast<std::size_t>(count), key);
}

void LeafNode::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kNodeSchema);
  typeInfo.Serialise(ar);
  prev.Serialise(ar);
  next.Serialise(ar);
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(count));
  SerialiseEntries(ar);
}

void LeafNode::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kNodeSchema, schema);
  BTreeTypeInfo stored;
  stored.Deserialise(ar);
  AdoptStoredTypes(stored);
  prev.Deserialise(ar);
  next.Deserialise(ar);
  std::int64_t n = 0;
  if (schema < 2) {
    n = static_cast<std::int64_t>(ar.ReadFixed64());
  } else {
    DeserialiseVariableLengthUint(ar, n);
  }
  DeserialiseEntries(ar, n, OID::FromValue(GetOid()));
}

void LeafNode::VisitObjects(IObjectVisitor& v) const {
  prev.VisitObjects(v);
  next.VisitObjects(v);
  VisitEntryObjects(v);
}

}  // namespace norv
