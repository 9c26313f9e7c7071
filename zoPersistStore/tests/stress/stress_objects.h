#pragma once
// The persistable class of the stress run and the reader of a PSpace's stored graph.

#include <atomic>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "stress/stress_model.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace stress {

using Ref = norv::pref<norv::IPersistable>;

// What a poisoned object's Serialise throws.
class PoisonError : public std::runtime_error {
 public:
  PoisonError() : std::runtime_error("poisoned object: Serialise fails") {}
};

// A value that holds owning references: a label, one reference and a vector of references. It is
// only ever assigned whole (AssignValue with VisitBundlePrefs), so the store learns from the old
// and the new value which targets are kept, dropped and new.
struct Bundle {
  std::int64_t label = 0;
  Ref one;
  norv::xvector<Ref> many;
};
// The pref-visiting function of a Bundle value (one, then many in order).
void VisitBundlePrefs(norv::IPrefVisitor& v, const void* bundle);

// An object of the model: its harness id, the stamp of the last store transaction that changed
// it, a value, a reference, a model vector and a model set of owned objects, a bundle value of
// owned objects, a vector and a set of values. Owned objects are StressObjs of the same PSpace.
class StressObj : public norv::PersistableObject<StressObj> {
  NORV_REFLECTED_CLASS(StressObj, "stress::StressObj")

  void Serialise(norv::Archive& ar) const;
  void Deserialise(norv::InputArchive& ar);
  void VisitPrefs(norv::IPrefVisitor& v) const;
  void VisitObjects(norv::IObjectVisitor& v) const;

  // The set's elements in set order (the set re-sorts elements that became persistent).
  const norv::xvector<Ref>& SetElements() const {
    return const_cast<norv::MSet<Ref>&>(set).elements();
  }
  // The object as the model describes it; the OIDs of its children must be known.
  ObjRec ToRec() const;

  // While positive, Serialise throws (PoisonError, or an int) and counts down. Not stored.
  mutable int poison = 0;
  bool poisonWithInt = false;
  // The throws that poisoned objects have yet to make.
  static inline std::atomic<int> poisonOutstanding{0};

  std::int64_t id = 0;
  std::int64_t stamp = 0;
  std::int64_t value = 0;
  Ref a;
  norv::MVector<Ref> kids;
  norv::MSet<Ref> set;
  Bundle bundle;
  norv::xvector<std::int64_t> ints;
  std::set<std::int64_t> tags;
};

// The object when `p` is a StressObj, else null.
StressObj* AsStressObj(norv::ptr<norv::IPersistable> p);
norv::BPlusTree* AsTree(norv::ptr<norv::IPersistable> p);

// A new B+ tree of int64 keys and payloads in `cs`.
norv::BPlusTree* NewTree(norv::CSpace* cs);
norv::OidSpaceMap* AsOidMap(norv::ptr<norv::IPersistable> p);
// The GUID of the k-th OID space that map `id` learns: unique in the run, never null.
norv::Guid StressGuid(std::int64_t id, std::int64_t k);
// Reads an OID-space map into `rec`: the spaces 0 .. size() - 1 it should hold and the OidHigh
// of each, 0 for one it lacks. "" or what is wrong (a map's two directions disagree).
std::string ReadOidMap(std::int64_t id, norv::OidSpaceMap* map, TreeRec& rec);

// Reads the graph of an open PSpace (the caller holds its lock with it current) into `out`:
// every object reachable from the roots. Adds every reachable OID (tree nodes included) to
// `reachable` when given. Returns "" or what is wrong with the stored graph.
std::string ReadSpace(norv::PSpace* ps, SpaceState& out, std::set<std::uint64_t>* reachable);

}  // namespace stress
