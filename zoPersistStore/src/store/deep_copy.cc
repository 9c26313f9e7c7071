// In-memory deep copies of persistable objects.
//
// A copy is made by the class's copy construction when its TypeOps offer one, otherwise by
// running the source's Serialise into a fresh instance's Deserialise. Either way the copy gets a
// header of its own and no OID: it is transient, so it can never be taken for its source. The
// copy's references are then pointed at the copies of the sources' targets: a graph is copied
// once per object (shared targets stay shared, cycles stay cycles), with an explicit work list
// so that long chains do not exhaust the stack. The copies go to the thread's current space;
// the source's references are bound in the source's own PSpace, which may be another one.

#include <unordered_map>
#include <utility>
#include <vector>

#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoPersistStore/residency/prefbase.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

// The references of one object in visiting order, split by kind.
class PrefCollector final : public IPrefVisitor {
 public:
  void VisitPref(const prefbase& ref) override { refs.push_back(const_cast<prefbase*>(&ref)); }
  void VisitParentPref(const prefbase& ref) override {
    parents.push_back(const_cast<prefbase*>(&ref));
  }
  std::vector<prefbase*> refs;
  std::vector<prefbase*> parents;
};

PrefCollector CollectPrefs(ptr<IPersistable> p) {
  PrefCollector c;
  p.table()->VisitPrefs(p.object(), c);
  return c;
}

// A copy of `src` alone, registered with the thread's space, transient; null when the class
// can neither be copy-constructed nor created by name.
ptr<IPersistable> ShallowCopy(ptr<IPersistable> src) {
  const ReflectedClass& rc = src.table()->GetReflectedClass(src.object());
  ptr<IObject> copy;
  const TypeOps* ops = rc.GetTypeOps();
  if (ops != nullptr && ops->CopyConstructVariable != nullptr) {
    void* memory = ::operator new(rc.GetSize());
    try {
      ops->CopyConstructVariable(memory, src.object());
    } catch (...) {
      ::operator delete(memory);
      throw;
    }
    copy = ptr<IObject>(memory, rc.GetInfo().objectTable);
  } else if (rc.CanCreateInstance()) {
    VectorOfByte bytes;
    {
      VectorOutputStream out(bytes);
      Archive ar(&out);
      src.table()->Serialise(src.object(), ar);
    }
    copy = rc.CreateInstance();
    ptr<IPersistable> p = qicast<IPersistable>(copy);
    try {
      InputArchive in(bytes.data(), bytes.size());
      p.table()->Deserialise(p.object(), in);
    } catch (...) {
      copy.table()->Destroy(copy.object());
      throw;
    }
  } else {
    return nullptr;
  }
  ptr<IPersistable> p = qicast<IPersistable>(copy);
  p.table()->GetPersistObjState(p.object()).oid = 0;
  RegisterGcObject(copy);
  return p;
}

}  // namespace

ptr<IPersistable> SynchronousDeepCopyPersistableObject(ptr<IPersistable> src) {
  if (!src) return nullptr;
  std::unordered_map<void*, ptr<IPersistable>> copies;  // source object -> its copy
  std::vector<std::pair<ptr<IPersistable>, ptr<IPersistable>>> work;
  auto copyOf = [&](ptr<IPersistable> s) -> ptr<IPersistable> {
    auto it = copies.find(s.object());
    if (it != copies.end()) return it->second;
    ptr<IPersistable> c = ShallowCopy(s);
    if (!c) return nullptr;
    copies.emplace(s.object(), c);
    work.emplace_back(s, c);
    return c;
  };
  ptr<IPersistable> top = copyOf(src);
  if (!top) return nullptr;
  while (!work.empty()) {
    auto [s, c] = work.back();
    work.pop_back();
    // The copy's references are visited in the same order as the source's, so the n-th of one
    // is the n-th of the other; the source's give the targets, also the transient ones that a
    // serialised copy could not keep.
    PrefCollector from = CollectPrefs(s);
    PrefCollector to = CollectPrefs(c);
    if (from.refs.size() != to.refs.size() || from.parents.size() != to.parents.size()) {
      throw NorvSystemException(
          "SynchronousDeepCopyPersistableObject: a copy visits other references than its source");
    }
    // A reference binds through the thread's current PSpace, which is where the copies go; the
    // source's references are bound through the source's own PSpace instead (when it lies in
    // another), or its targets would be loaded as second instances into the destination, and
    // cached in the source, to be freed by the destination's collector.
    PSpace* home = GetAssociatedPSpace(s);
    if (home == GetThreadPSpace()) home = nullptr;
    auto bind = [home](const prefbase& ref, bool tryOnly) {
      if (home == nullptr) return tryOnly ? ref.TryGet() : ref.Get();
      DeclareThreadPSpace context(home);
      return tryOnly ? ref.TryGet() : ref.Get();
    };
    for (std::size_t i = 0; i < from.refs.size(); ++i) {
      ptr<IPersistable> target = bind(*from.refs[i], false);
      if (!target) {
        to.refs[i]->Clear();
        continue;
      }
      ptr<IPersistable> targetCopy = copyOf(target);
      if (!targetCopy) return nullptr;  // the partial copy is left to the collector
      to.refs[i]->Set(targetCopy);
    }
    // A parent inside the copied graph becomes its copy; a parent outside it is not shared
    // with the copy.
    for (std::size_t i = 0; i < from.parents.size(); ++i) {
      ptr<IPersistable> parent = from.parents[i]->GetBoundPtr();
      if (!parent && *from.parents[i]) parent = bind(*from.parents[i], true);
      auto it = parent ? copies.find(parent.object()) : copies.end();
      if (it != copies.end()) {
        to.parents[i]->Set(it->second);
      } else {
        to.parents[i]->Clear();
      }
    }
  }
  return top;
}

}  // namespace norv
