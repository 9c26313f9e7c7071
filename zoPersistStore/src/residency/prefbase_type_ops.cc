/*
 * The TypeOpsTraits specialisation routes the generic serialise, deserialise, visit and print
 * hooks to prefbase's own methods, passing false as their flag. PrefBaseTypeOps returns the table
 * that TypeOpsFor builds from it.
 */
#include "residency/prefbase_type_ops.h"

#include "zoObject/type_ops_for.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

template <>
struct TypeOpsTraits<prefbase> {
  static void Serialise(Archive& ar, const prefbase& r) { r.Serialise(ar, false); }
  static void Deserialise(InputArchive& ar, prefbase& r) { r.Deserialise(ar, false); }
  static void VisitPrefs(IPrefVisitor& v, const prefbase& r) { v.VisitPref(r); }
  static void VisitObjects(IObjectVisitor& v, const prefbase& r) { r.VisitObjects(v); }
  static void Print(xostream& os, const prefbase& r) { r.WriteToStream(os); }
};

const TypeOps& PrefBaseTypeOps() { return TypeOpsFor<prefbase>(); }

}  // namespace norv
