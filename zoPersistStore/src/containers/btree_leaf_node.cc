/*
 * A leaf node keeps its entries, each a key with its payload, in ascending key order and finds
 * them by binary search through the key type's LowerBound and UpperBound. It also holds prev and
 * next links to its neighbouring leaves, which are stored between the head and the entries.
 */
#include "zoPersistStore/containers/btree_nodes.h"

#include "identity/oid_serialisation.h"

namespace norv {

LeafNode::LeafNode(const BTreeTypeInfo& ti) : BTreeNodeEntries(false) {
  typeInfo = ti;
  InitEntrysBuffer();
}

// Lower bound then an equality test: with keys 10, 20, 30, key 20 gives i = 1 and a match, while
// key 25 gives i = 2 and, since 25 < 30, returns -1; a key above all of them gives i = count and
// also -1.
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
  SerialiseHead(ar);
  prev.Serialise(ar);
  next.Serialise(ar);
  SerialiseEntries(ar);
}

void LeafNode::Deserialise(InputArchive& ar) {
  const int schema = DeserialiseHead(ar);
  prev.Deserialise(ar);
  next.Deserialise(ar);
  DeserialiseEntries(ar, schema, OID::FromValue(GetOid()));
}

void LeafNode::VisitObjects(IObjectVisitor& v) const {
  prev.VisitObjects(v);
  next.VisitObjects(v);
  VisitEntryObjects(v);
}

}  // namespace norv
