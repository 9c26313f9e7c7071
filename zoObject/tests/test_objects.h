#pragma once
// Hand-built runtime objects for the core's tests: they need no reflection registry.

#include <cstdlib>
#include <mutex>
#include <set>

#include "zoObject/cspace.h"
#include "zoObject/iobject.h"
#include "zoObject/obj_sys_state.h"
#include "zoUtils/xvector.h"

namespace norv::test {

// A persistent reference as the store lays it out: OID, then the cached pointer.
struct TestPref {
  uint64_t oid = 0;
  ptr<IPersistable> cached;
};

// Every live Node, so that tests can tell freed from alive without touching freed memory.
struct NodeRegistry {
  std::mutex mu;
  std::set<const void*> live;
  size_t gcCalls = 0;
  size_t destroyed = 0;
  // OnGarbageCollect of a node whose peer was already destroyed.
  size_t peerDestroyedAtGc = 0;

  bool IsLive(const void* p) {
    std::lock_guard<std::mutex> lk(mu);
    return live.count(p) != 0;
  }
};
inline NodeRegistry& Nodes() {
  static NodeRegistry r;
  return r;
}

struct Node {
  ObjSysState sys;
  PersistObjState ps;
  int value = 0;
  xvector<Node*> refs;      // ordinary references
  xvector<TestPref> prefs;  // persistent references
  Node* peer = nullptr;     // looked at by OnGarbageCollect (not a reference)

  static const IPersistable::Table kTable;

  static Node* New(uint64_t oid = 0) {
    Node* n = new Node;
    n->ps.oid = oid;
    std::lock_guard<std::mutex> lk(Nodes().mu);
    Nodes().live.insert(n);
    return n;
  }
  // New and registered with `cs`.
  static Node* In(CSpace* cs, uint64_t oid = 0) {
    Node* n = New(oid);
    RegisterGcObject(cs, n->obj());
    return n;
  }
  ptr<IObject> obj() { return ptr<IObject>(this, &kTable); }
  ptr<IPersistable> pers() { return ptr<IPersistable>(this, &kTable); }
  void AddPref(Node* target) { prefs.push_back({target->ps.oid, target->pers()}); }
  bool Dirty() const { return sys.flags.load() & kObjFlagPersistableDirty; }
  void SetDirty() { sys.flags.fetch_or(kObjFlagPersistableDirty); }
};

inline const IPersistable::Table Node::kTable = [] {
  IPersistable::Table t{};
  t.QueryInterface = [](const void*, const ReflectedInterface&) -> const void* { return nullptr; };
  t.BindInterface = [](const void*, const ReflectedInterface&) -> const void* { std::abort(); };
  t.GetReflectedClass = [](const void*) -> const ReflectedClass& { std::abort(); };
  t.VisitObjects = [](const void* self, IObjectVisitor& v) {
    // The visitor may clear cached pointers, so the references are reached through a mutable
    // object, as an object's own VisitObjects does.
    Node* n = const_cast<Node*>(static_cast<const Node*>(self));
    for (Node* r : n->refs) v.VisitObject(r->obj());
    for (TestPref& p : n->prefs) {
      if (p.oid == 0) {
        v.VisitObject(p.cached);
      } else {
        v.VisitPersistentRef(p.cached);
      }
    }
  };
  t.OnGarbageCollect = [](void* self) {
    Node* n = static_cast<Node*>(self);
    // As a persistable object does: tell the store's hook.
    if (PersistableCollectHook hook = GetPersistableCollectHook()) hook(n->pers());
    std::lock_guard<std::mutex> lk(Nodes().mu);
    ++Nodes().gcCalls;
    if (n->peer && Nodes().live.count(n->peer) == 0) ++Nodes().peerDestroyedAtGc;
  };
  t.Destroy = [](void* self) {
    {
      std::lock_guard<std::mutex> lk(Nodes().mu);
      Nodes().live.erase(self);
      ++Nodes().destroyed;
    }
    delete static_cast<Node*>(self);
  };
  t.GetSysState = [](const void* self) -> ObjSysState& {
    return const_cast<Node*>(static_cast<const Node*>(self))->sys;
  };
  t.VisitPrefs = [](const void*, IPrefVisitor&) {};
  t.RepresentsSubTree = [](const void*) { return false; };
  t.Serialise = [](const void*, Archive&) {};
  t.Deserialise = [](void*, InputArchive&) {};
  t.OnCreate = [](void*, bool) {};
  t.GetPersistObjState = [](const void* self) -> PersistObjState& {
    return const_cast<Node*>(static_cast<const Node*>(self))->ps;
  };
  return t;
}();

// A space for one test, destroyed at the end.
class SpaceFixture {
 public:
  SpaceFixture() : cs_(CreateCSpace(-2, GCThreadFn{})) {}
  ~SpaceFixture() { Destroy(cs_); }
  CSpace* cs() const { return cs_; }

 private:
  CSpace* cs_;
};

}  // namespace norv::test
