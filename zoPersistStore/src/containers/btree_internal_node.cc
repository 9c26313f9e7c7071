#include "zoPersistStore/containers/btree_internal_node.h"

#include "zoPersistStore/identity/oid_serialisation.h"

namespace norv {

namespace {
constexpr int kNodeSchema = 2;
}  // namespace

InternalNode::InternalNode(const BTreeTypeInfo& ti) : BTreeNodeEntries(true) {
  typeInfo = ti;
  InitEntrysBuffer();
}

void InternalNode::Serialise(Archive& ar) const {
  SerialiseSchema(ar, kNodeSchema);
  typeInfo.Serialise(ar);
  firstChild.Serialise(ar);
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(count));
  SerialiseEntries(ar);
}

void InternalNode::Deserialise(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kNodeSchema, schema);
  BTreeTypeInfo stored;
  stored.Deserialise(ar);
  AdoptStoredTypes(stored);
  firstChild.Deserialise(ar);
  std::int64_t n = 0;
  if (schema < 2) {
    n = static_cast<std::int64_t>(ar.ReadFixed64());
  } else {
    DeserialiseVariableLengthUint(ar, n);
  }
  DeserialiseEntries(ar, n, OID::FromValue(GetOid()));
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
