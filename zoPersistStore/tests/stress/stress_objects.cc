/*
 * Gives StressObj its stored form and reference walks, converts store objects into model records,
 * and reads a PSpace's stored graph into a SpaceState for comparison with the model. Serialise and
 * Deserialise use one fixed field order, with a 32-bit count before each list. VisitPrefs,
 * VisitObjects and the child walk in ReadSpace take references in the order of
 * ObjRec::ForEachChild: a, kids, set, one, many. ReadSpace binds each root, reads trees and
 * OID-space maps into TreeRecs, and walks stress objects depth-first through ToRec. A second walk
 * follows every pref, tree nodes included. Every problem found comes back as text, not as an
 * exception.
 */
#include "stress/stress_objects.h"

#include <algorithm>
#include <sstream>

namespace stress {

using namespace norv;

namespace {

// The layout is a 32-bit count followed by each value as a raw 64-bit word, the same layout
// Serialise writes for tags by hand.
void WriteList(Archive& ar, const xvector<std::int64_t>& v) {
  ar.WriteFixed32(static_cast<std::uint32_t>(v.size()));
  for (std::int64_t x : v) ar.WriteFixed64(static_cast<std::uint64_t>(x));
}

// Passes the count, times the smallest size one element can take, to Require before any element is
// read. References pass 1 and fixed 64-bit values pass 8, so a count of 3 ints requires 24 bytes.
std::uint32_t ReadCount(InputArchive& ar, std::size_t elementSize) {
  const std::uint32_t n = ar.ReadFixed32();
  ar.Require(static_cast<std::size_t>(n) * elementSize);
  return n;
}

}  // namespace

void StressObj::Serialise(Archive& ar) const {
  // Nothing reaches the archive on a poisoned call. `poison` is mutable so this const method can
  // count it down, and the shared outstanding count falls with it. An int is thrown instead of
  // PoisonError when poisonWithInt is set.
  if (poison > 0) {
    --poison;
    --poisonOutstanding;
    if (poisonWithInt) throw 7;
    throw PoisonError();
  }
  // Deserialise reads in exactly this order, so a field added here must be added there at the same
  // position.
  ar.WriteFixed64(static_cast<std::uint64_t>(id));
  ar.WriteFixed64(static_cast<std::uint64_t>(stamp));
  ar.WriteFixed64(static_cast<std::uint64_t>(value));
  ar << a;
  ar.WriteFixed32(static_cast<std::uint32_t>(kids.size()));
  for (const Ref& k : kids) ar << k;
  // Set elements go out in the set's current order, not by harness id.
  const xvector<Ref>& elements = SetElements();
  ar.WriteFixed32(static_cast<std::uint32_t>(elements.size()));
  for (const Ref& e : elements) ar << e;
  ar.WriteFixed64(static_cast<std::uint64_t>(bundle.label));
  ar << bundle.one;
  ar.WriteFixed32(static_cast<std::uint32_t>(bundle.many.size()));
  for (const Ref& m : bundle.many) ar << m;
  WriteList(ar, ints);
  ar.WriteFixed32(static_cast<std::uint32_t>(tags.size()));
  for (std::int64_t t : tags) ar.WriteFixed64(static_cast<std::uint64_t>(t));
}

void StressObj::Deserialise(InputArchive& ar) {
  // Each list is appended to, not cleared first, so the object's lists should start empty.
  id = static_cast<std::int64_t>(ar.ReadFixed64());
  stamp = static_cast<std::int64_t>(ar.ReadFixed64());
  value = static_cast<std::int64_t>(ar.ReadFixed64());
  ar >> a;
  for (std::uint32_t n = ReadCount(ar, 1); n > 0; --n) {
    Ref r;
    ar >> r;
    kids.push_back(r);
  }
  for (std::uint32_t n = ReadCount(ar, 1); n > 0; --n) {
    Ref r;
    ar >> r;
    // Without an owner the mutation API only inserts: nothing is marked or made persistent.
    InsertIntoMSet(ptr<IObject>(), set, r);
  }
  bundle.label = static_cast<std::int64_t>(ar.ReadFixed64());
  ar >> bundle.one;
  for (std::uint32_t n = ReadCount(ar, 1); n > 0; --n) {
    Ref r;
    ar >> r;
    bundle.many.push_back(r);
  }
  for (std::uint32_t n = ReadCount(ar, 8); n > 0; --n) {
    ints.push_back(static_cast<std::int64_t>(ar.ReadFixed64()));
  }
  // Duplicate tags collapse, and std::set yields them ascending, the order ObjRec::tags keeps.
  for (std::uint32_t n = ReadCount(ar, 8); n > 0; --n) {
    tags.insert(static_cast<std::int64_t>(ar.ReadFixed64()));
  }
}

// Takes the value through a void pointer because it serves as the pref-visiting function of a
// Bundle value. Null references are handed to the visitor too; OidCollector is one visitor that
// skips them.
void VisitBundlePrefs(IPrefVisitor& v, const void* bundle) {
  const Bundle& b = *static_cast<const Bundle*>(bundle);
  v << b.one;
  for (const Ref& m : b.many) v << m;
}

// The bundle's references are visited through the same function used when the bundle is assigned.
void StressObj::VisitPrefs(IPrefVisitor& v) const {
  v << a;
  for (const Ref& k : kids) v << k;
  for (const Ref& e : SetElements()) v << e;
  VisitBundlePrefs(v, &bundle);
}

void StressObj::VisitObjects(IObjectVisitor& v) const {
  v << a;
  for (const Ref& k : kids) v << k;
  for (const Ref& e : SetElements()) v << e;
  v << bundle.one;
  for (const Ref& m : bundle.many) v << m;
}

// Matches the exact reflected class, so an object of any other class gives null, as does a null
// pointer.
StressObj* AsStressObj(ptr<IPersistable> p) {
  if (!p || &p.table()->GetReflectedClass(p.object()) != &StressObj::Class()) return nullptr;
  return p.As<StressObj>();
}

BPlusTree* AsTree(ptr<IPersistable> p) {
  if (!p || &p.table()->GetReflectedClass(p.object()) != &BPlusTree::Class()) return nullptr;
  return p.As<BPlusTree>();
}

// Key and payload share one int64 byte code; `value` stays alive until the tree is created.
BPlusTree* NewTree(CSpace* cs) {
  // The byte code is a view of the value, which must outlive it.
  const ReflectionByteCodeValue value = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
  const ReflectionByteCode i64 = value.AsReflectionByteCode();
  return BPlusTree::New(cs, BTreeTypeInfo::ForTypes(i64, &i64));
}

namespace {

// Throws for a child that is not a stress object. ReadSpace turns that exception into its failure
// text.
std::int64_t ChildId(const Ref& r) {
  StressObj* c = AsStressObj(r.Get());
  if (c == nullptr) {
    std::ostringstream why;
    why << "reference to " << r.GetOid().GetValue() << " names no stress object";
    throw std::runtime_error(why.str());
  }
  return c->id;
}

// Feeds ReadSpace's work list: each non-null pref's OID is pushed for a later visit.
class OidCollector : public IPrefVisitor {
 public:
  explicit OidCollector(std::vector<std::uint64_t>& out) : out_(out) {}
  void VisitPref(const prefbase& ref) override {
    if (ref) out_.push_back(ref.GetOid().GetValue());
  }

 private:
  std::vector<std::uint64_t>& out_;
};

}  // namespace

// Children become harness ids, so each child must bind. kids and many keep vector order, while the
// set is sorted by id because SetElements follows the set's own order.
ObjRec StressObj::ToRec() const {
  ObjRec r;
  r.id = id;
  r.oid = GetOid();
  r.stamp = stamp;
  r.value = value;
  r.a = a ? ChildId(a) : -1;
  for (const Ref& k : kids) r.kids.push_back(ChildId(k));
  for (const Ref& e : SetElements()) r.set.push_back(ChildId(e));
  std::sort(r.set.begin(), r.set.end());
  r.label = bundle.label;
  r.one = bundle.one ? ChildId(bundle.one) : -1;
  for (const Ref& m : bundle.many) r.many.push_back(ChildId(m));
  r.ints.assign(ints.begin(), ints.end());
  r.tags.assign(tags.begin(), tags.end());
  return r;
}

OidSpaceMap* AsOidMap(ptr<IPersistable> p) {
  if (!p || &p.table()->GetReflectedClass(p.object()) != &OidSpaceMap::Class()) return nullptr;
  return p.As<OidSpaceMap>();
}

// Low 8 bytes hold id and high 8 bytes hold k + 1, both least significant byte first. For id 5 and
// k 0, bytes[0] is 5, bytes[8] is 1 and the rest are 0. The + 1 keeps a GUID from being all zero
// for any k >= 0.
Guid StressGuid(std::int64_t id, std::int64_t k) {
  Guid g;
  for (int i = 0; i < 8; ++i) {
    g.bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (8 * i));
    g.bytes[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(k + 1) >> (8 * i));
  }
  return g;
}

// size() counts the spaces learned, so spaces 0 .. n - 1 are looked up by their GUIDs. An OidHigh
// of 0 is recorded as absent without a reverse check. A nonzero one must map back to the same
// GUID.
std::string ReadOidMap(std::int64_t id, OidSpaceMap* map, TreeRec& rec) {
  rec.oidMap = true;
  rec.entries.clear();
  const std::int64_t n = map->size();
  for (std::int64_t k = 0; k < n; ++k) {
    const Guid g = StressGuid(id, k);
    const OidHigh h = map->GetOidHigh(g);
    rec.entries[k] = h;
    Guid back;
    if (h != 0 && (!map->GetOidSpaceGuid(h, back) || !(back == g))) {
      return "OID-space map " + std::to_string(id) + ": space " + std::to_string(k) +
             " has OidHigh " + std::to_string(h) + ", which maps back to another space";
    }
  }
  return "";
}

// `out` is reset first. Root names and OIDs are copied out, and binding happens only after
// ForEachRoot has returned.
std::string ReadSpace(PSpace* ps, SpaceState& out, std::set<std::uint64_t>* reachable) {
  out = SpaceState();
  std::ostringstream why;
  std::vector<std::pair<std::string, std::uint64_t>> roots;
  ps->GetRoots().ForEachRoot([&](const xstring& name, const prefbase& ref) {
    roots.emplace_back(std::string(name.c_str()), ref.GetOid().GetValue());
  });
  // Every reachable OID, through VisitPrefs: the count of what the store must hold.
  std::vector<std::uint64_t> work;
  std::set<std::uint64_t> seen;
  try {
    for (const auto& [name, oid] : roots) {
      const ptr<IPersistable> p = ps->TryBindObject(OID::FromValue(oid));
      if (!p) {
        why << "root " << name << " names " << oid << ", which cannot be bound";
        return why.str();
      }
      work.push_back(oid);
      // The map's id is the number after the leading letter. A name that is not a number makes
      // stoll throw, which the catch below reports.
      if (IsMapRoot(name)) {
        OidSpaceMap* map = AsOidMap(p);
        if (map == nullptr) {
          why << "root " << name << " is not an OID-space map";
          return why.str();
        }
        const std::int64_t id = std::stoll(name.substr(1));
        TreeRec& rec = out.trees[id];
        rec.oid = oid;
        const std::string bad = ReadOidMap(id, map, rec);
        if (!bad.empty()) return bad;
        continue;
      }
      if (IsTreeRoot(name)) {
        BPlusTree* t = AsTree(p);
        if (t == nullptr) {
          why << "root " << name << " is not a B+ tree";
          return why.str();
        }
        t->Validate();
        TreeRec& rec = out.trees[std::stoll(name.substr(1))];
        rec.oid = oid;
        // Keys land in a std::map, so a repeated key would shrink the entry count; the size check
        // below catches that, or any other miscount by the iterator.
        for (BPlusTree::Iterator it = t->begin(); it.can_dereference(); it.next()) {
          rec.entries[*static_cast<const std::int64_t*>(it.key())] =
              *static_cast<const std::int64_t*>(it.payload());
        }
        if (static_cast<std::int64_t>(rec.entries.size()) != t->size()) {
          why << "tree " << name << " iterates " << rec.entries.size() << " entries, size says "
              << t->size();
          return why.str();
        }
        continue;
      }
      StressObj* top = AsStressObj(p);
      if (top == nullptr) {
        why << "root " << name << " is not a stress object";
        return why.str();
      }
      out.roots[name] = top->id;
      // A stack gives a depth-first walk. Each id may be emplaced once: a second arrival with
      // another OID means two objects share an id, and with the same OID it means the object has
      // two owners.
      std::vector<StressObj*> objects{top};
      while (!objects.empty()) {
        StressObj* o = objects.back();
        objects.pop_back();
        const ObjRec rec = o->ToRec();
        const auto [it, added] = out.objects.emplace(rec.id, rec);
        if (!added) {
          if (it->second.oid != rec.oid) {
            why << "objects " << it->second.oid << " and " << rec.oid << " both hold id " << rec.id;
          } else {
            why << "object " << rec.Describe() << " is reached twice";
          }
          return why.str();
        }
        auto child = [&](const Ref& r) {
          // The pushed pointer is not null: ToRec above already threw for any child that is not a
          // stress object.
          if (r) objects.push_back(AsStressObj(r.Get()));
        };
        child(o->a);
        for (const Ref& k : o->kids) child(k);
        for (const Ref& e : o->SetElements()) child(e);
        child(o->bundle.one);
        for (const Ref& m : o->bundle.many) child(m);
      }
    }
    // Tree and map roots map to the id in their name, as the model's roots do.
    for (const auto& [name, oid] : roots) {
      if (IsContainerRoot(name)) out.roots[name] = std::stoll(name.substr(1));
    }
    // Starts from every root, containers included, and follows prefs through each class's
    // VisitPrefs, so B+ tree nodes are counted. `seen` stops shared or repeated OIDs from being
    // visited twice.
    while (!work.empty()) {
      const std::uint64_t oid = work.back();
      work.pop_back();
      if (!seen.insert(oid).second) continue;
      const ptr<IPersistable> p = ps->TryBindObject(OID::FromValue(oid));
      if (!p) {
        why << "a reference names " << oid << ", which cannot be bound";
        return why.str();
      }
      OidCollector collect(work);
      p.table()->VisitPrefs(p.object(), collect);
    }
  } catch (const std::exception& e) {
    why << "reading failed: " << e.what();
    return why.str();
  }
  // `reachable` is filled only when the whole read succeeded.
  if (reachable != nullptr) reachable->insert(seen.begin(), seen.end());
  return "";
}

}  // namespace stress
