#pragma once
// The object graphs of the crash loop: per PSpace, nodes with a value, a pref and a cref field,
// reached from named roots, and the model that both the writing child and the checking parent
// keep of them.
//
// A round k changes a few PSpaces in one store transaction. What it does to a PSpace is a
// function of k, the PSpace's index and the PSpace's model before the round (RoundOps), so the
// parent recomputes every state the child went through from the numbers the child reported.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pspace/pspace_test_util.h"

namespace norv::test {

constexpr int kCrashSpaces = 3;
// A PSpace grows no further than this many nodes (new nodes are then not added).
constexpr std::size_t kCrashMaxNodes = 48;

inline std::string CrashSpaceName(int i) { return "c" + std::to_string(i); }

// The members of round k as a bit set: a non-empty subset of the PSpaces fixed by k.
inline unsigned CrashRoundMembers(std::int64_t k) {
  std::uint64_t x = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  const unsigned m = static_cast<unsigned>(x >> 17) & ((1u << kCrashSpaces) - 1);
  return m != 0 ? m : 1u << (k % kCrashSpaces);
}

// A node of the graph: its id (unique in its PSpace), a value, any persistable through `a` and
// another node through `b`.
class CrashNode : public PersistableObject<CrashNode> {
  NORV_REFLECTED_CLASS(CrashNode, "test::CrashNode")

  void Serialise(Archive& ar) const {
    ar.WriteFixed64(static_cast<std::uint64_t>(id));
    ar.WriteFixed64(static_cast<std::uint64_t>(value));
    ar << a << b;
  }
  void Deserialise(InputArchive& ar) {
    id = static_cast<std::int64_t>(ar.ReadFixed64());
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    ar >> a >> b;
  }
  void VisitPrefs(IPrefVisitor& v) const { v << a << b; }
  void VisitObjects(IObjectVisitor& v) const { v << a << b; }

  std::int64_t id = 0;
  std::int64_t value = 0;
  pref<IPersistable> a;
  cref<CrashNode> b;
};

// What one PSpace holds: the nodes reachable from its named roots. Node 0 is the root "root";
// its value is the newest round applied to the PSpace. -1 is a null reference.
struct CrashSpaceModel {
  struct Node {
    std::int64_t value = 0;
    std::int64_t a = -1;
    std::int64_t b = -1;
    bool operator==(const Node& o) const { return value == o.value && a == o.a && b == o.b; }
  };
  std::map<std::int64_t, Node> nodes;
  std::map<std::string, std::int64_t> roots;

  bool operator==(const CrashSpaceModel& o) const { return nodes == o.nodes && roots == o.roots; }
  std::int64_t LastRound() const { return nodes.at(0).value; }

  // Keeps the reachable nodes only.
  void Prune() {
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> work;
    for (const auto& [name, id] : roots) work.push_back(id);
    while (!work.empty()) {
      const std::int64_t id = work.back();
      work.pop_back();
      if (id < 0 || !seen.insert(id).second) continue;
      work.push_back(nodes.at(id).a);
      work.push_back(nodes.at(id).b);
    }
    for (auto it = nodes.begin(); it != nodes.end();) {
      it = seen.count(it->first) != 0 ? std::next(it) : nodes.erase(it);
    }
  }

  std::string Describe() const {
    std::ostringstream out;
    for (const auto& [name, id] : roots) out << name << "->" << id << " ";
    for (const auto& [id, n] : nodes)
      out << id << "(" << n.value << "," << n.a << "," << n.b << ") ";
    return out.str();
  }
};

// The changes of a round, applied to a model and handed to `sink` (which changes the real
// objects, or nothing). Sink: SetValue(id, v), SetA(id, target), SetB(id, target), both with -1
// for null and with a target id that may be new (Create(id) comes first), AddRoot(name, id),
// RemoveRoot(name).
template <class Sink>
void RoundOps(std::int64_t k, int space, CrashSpaceModel& m, Sink& sink) {
  std::mt19937 rng(static_cast<std::uint32_t>(k * 7919 + space));
  const int ops = 1 + static_cast<int>(rng() % 3);
  for (int op = 0; op < ops; ++op) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, n] : m.nodes) ids.push_back(id);
    const std::int64_t x = ids[rng() % ids.size()];
    const bool onA = rng() % 2 == 0;
    auto link = [&](std::int64_t target) {
      if (onA) {
        m.nodes[x].a = target;
        sink.SetA(x, target);
      } else {
        m.nodes[x].b = target;
        sink.SetB(x, target);
      }
    };
    switch (rng() % 10) {
      case 0:
      case 1:
        m.nodes[x].value = k;
        sink.SetValue(x, k);
        break;
      case 2:
      case 3:
      case 4:
        if (m.nodes.size() < kCrashMaxNodes) {
          const std::int64_t id = k * 16 + op + 1;
          m.nodes[id].value = k;
          sink.Create(id, k);
          link(id);
        }
        break;
      case 5:
      case 6:
        link(ids[rng() % ids.size()]);  // share, move, or close a cycle
        break;
      case 7:
        link(-1);
        break;
      case 8:
      case 9: {
        const std::string name = "r" + std::to_string(rng() % 3);
        if (m.roots.count(name) == 0) {
          m.roots[name] = x;
          sink.AddRoot(name, x);
        } else {
          m.roots.erase(name);
          sink.RemoveRoot(name);
        }
        break;
      }
    }
    m.Prune();
  }
  m.nodes[0].value = k;
  sink.SetValue(0, k);
}

// A sink that changes nothing: the parent's replay.
struct NoSink {
  void SetValue(std::int64_t, std::int64_t) {}
  void SetA(std::int64_t, std::int64_t) {}
  void SetB(std::int64_t, std::int64_t) {}
  void Create(std::int64_t, std::int64_t) {}
  void AddRoot(const std::string&, std::int64_t) {}
  void RemoveRoot(const std::string&) {}
};

// Reads the graph of an open PSpace (under its lock, current on the thread) into `m`; the OIDs
// of its nodes into `oids` when given. Returns "" or what is wrong: a reference that names no
// object, an object of another class, two objects with one id.
inline std::string ReadCrashSpace(PSpace* ps, CrashSpaceModel& m,
                                  std::map<std::int64_t, OID>* oids) {
  m = CrashSpaceModel();
  std::ostringstream why;
  std::vector<CrashNode*> work;
  std::map<std::int64_t, OID> seen;
  auto reach = [&](ptr<IPersistable> p, OID oid) -> std::int64_t {
    if (!p) {
      why << "reference to " << oid.GetValue() << " names no object; ";
      return -2;
    }
    CrashNode* n = p.As<CrashNode>();
    if (n == nullptr) {
      why << oid.GetValue() << " is not a node; ";
      return -2;
    }
    const auto [it, added] = seen.emplace(n->id, oid);
    if (added) {
      work.push_back(n);
    } else if (it->second != oid) {
      why << "two objects hold id " << n->id << "; ";
    }
    return n->id;
  };
  try {
    ps->GetRoots().ForEachRoot([&](const xstring& name, const prefbase& ref) {
      m.roots[name] = reach(ps->TryBindObject(ref.GetOid()), ref.GetOid());
    });
    while (!work.empty()) {
      CrashNode* n = work.back();
      work.pop_back();
      CrashSpaceModel::Node& node = m.nodes[n->id];
      node.value = n->value;
      node.a = n->a ? reach(ps->TryBindObject(n->a.GetOid()), n->a.GetOid()) : -1;
      node.b = n->b ? reach(ps->TryBindObject(n->b.GetOid()), n->b.GetOid()) : -1;
    }
  } catch (const std::exception& e) {
    why << "reading failed: " << e.what();
  }
  if (m.nodes.count(0) == 0) why << "no node 0; ";
  if (oids != nullptr) *oids = seen;
  return why.str();
}

}  // namespace norv::test
