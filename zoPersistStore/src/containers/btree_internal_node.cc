/*
 * An internal node holds firstChild plus up to kCapacity entries, each a separator key with the
 * child reference that follows it; it is serialised as the shared head, then firstChild, then the
 * entries, and Deserialise must read in that same order.
 */
#include "zoPersistStore/containers/btree_nodes.h"

#include "identity/oid_serialisation.h"

namespace norv {

InternalNode::InternalNode(const BTreeTypeInfo& ti) : BTreeNodeEntries(true) {
  typeInfo = ti;
  InitEntrysBuffer();
}

void InternalNode::Serialise(Archive& ar) const {
  SerialiseHead(ar);
  firstChild.Serialise(ar);
  SerialiseEntries(ar);
}

void InternalNode::Deserialise(InputArchive& ar) {
  const int schema = DeserialiseHead(ar);
  firstChild.Deserialise(ar);
  DeserialiseEntries(ar, schema, OID::FromValue(GetOid()));
}

void InternalNode::VisitPrefs(IPrefVisitor& v) const {
  v.VisitPref(firstChild);
  VisitEntryPrefs(v);
}

void InternalNode::VisitObjects(IObjectVisitor& v) const {
  firstChild.VisitObjects(v);
  VisitEntryObjects(v);
}

}  // namespace norv
