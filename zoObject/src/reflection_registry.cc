/*
 * Keeps the process-wide registry of reflected classes, interfaces, enums, typedefs, global
 * functions and type operations. Each kind has its own name-keyed map, and one mutex guards them
 * all. Every item is registered against one or more targets: registering an equal item under a
 * taken name adds the target, while a different item throws. UnregisterTarget drops the target
 * from every item and retires items left with none, so references from registration and lookup are
 * never destroyed. Lookups hold the lock only while searching.
 */
#include "zoObject/reflection_registry.h"

#include <algorithm>
#include <map>
#include <memory>

#include "zoObject/reflected_class.h"
#include "zoObject/type_ops.h"
#include "zoUtils/mutex.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/thread_annotations.h"

namespace norv {
namespace {

// One live item and the targets it is registered against (never empty while live).
template <class T>
struct Entry {
  std::unique_ptr<T> item;
  xvector<const XTarget*> targets;
};

// The items of one kind. Removed items move to `retired` so that references handed out stay
// valid for the life of the process.
template <class T>
struct Kind {
  // Sorted by name, which also orders Enumerate's output within a kind.
  std::map<xstring, Entry<T>> live;
  xvector<std::unique_ptr<T>> retired;

  template <class Same>
  const T& Add(const xstring& name, const XTarget* target, std::unique_ptr<T> item, Same same,
               EReflectedKind kind) {
    // When `same` accepts the new item, the new item is dropped and the live one returned, so
    // every caller shares one instance per name.
    auto it = live.find(name);
    if (it != live.end()) {
      if (!same(*it->second.item, *item)) {
        throw DuplicateReflectedNameException(xstring("Reflected ") + ReflectedKindName(kind) +
                                              " " + name +
                                              " is already registered as a different item");
      }
      auto& ts = it->second.targets;
      // A target is listed once, however often it registers the same item.
      if (std::find(ts.begin(), ts.end(), target) == ts.end()) ts.push_back(target);
      return *it->second.item;
    }
    Entry<T>& e = live[name];
    e.item = std::move(item);
    e.targets.push_back(target);
    return *e.item;
  }

  // E.g. item X registered by targets A and B survives removing A and is retired on removing B.
  void Remove(const XTarget* target) {
    for (auto it = live.begin(); it != live.end();) {
      auto& ts = it->second.targets;
      ts.erase(std::remove(ts.begin(), ts.end(), target), ts.end());
      if (ts.empty()) {
        // Moving the item to retired keeps the object alive while its map entry goes.
        retired.push_back(std::move(it->second.item));
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  }

  const T* Find(const xstring& name) const {
    auto it = live.find(name);
    return it == live.end() ? nullptr : it->second.item.get();
  }

  // A null target lists every live item.
  void Enumerate(const XTarget* target, EReflectedKind kind, xvector<ReflectedItemRef>& out) const {
    for (const auto& [name, e] : live) {
      if (target == nullptr ||
          std::find(e.targets.begin(), e.targets.end(), target) != e.targets.end()) {
        out.push_back({kind, name});
      }
    }
  }
};

struct TypeOpsEntry {
  // The description is kept with the ops so Enumerate can print it.
  ReflectionByteCodeValue type;
  const TypeOps* ops = nullptr;
};

// The one registry of the process. Never destroyed (so that lookups during other objects'
// static destruction stay safe); reachable through a static pointer.
class Registry {
 public:
  Mutex mu;
  std::map<xstring, std::unique_ptr<XTarget>> targets NORV_GUARDED_BY(mu);
  Kind<ReflectedClass> classes NORV_GUARDED_BY(mu);
  Kind<ReflectedInterfaceEntry> interfaces NORV_GUARDED_BY(mu);
  Kind<ReflectedEnum> enums NORV_GUARDED_BY(mu);
  Kind<ReflectionByteCodeValue> typedefs NORV_GUARDED_BY(mu);
  Kind<ReflectedFunction> functions NORV_GUARDED_BY(mu);
  Kind<TypeOpsEntry> typeOps NORV_GUARDED_BY(mu);  // keyed by the description's bytes
};

Registry& Reg() {
  // Allocated once and never deleted; a function-local static is initialised only once, even when
  // first calls race.
  static Registry* registry = new Registry;
  return *registry;
}

xstring BytesKey(ReflectionByteCode bc) {
  return xstring(reinterpret_cast<const char*>(bc.data()), bc.size());
}

// Equal by address, or by name plus the name of the direct base; deeper bases are not compared.
bool SameInterface(const ReflectedInterface& a, const ReflectedInterface& b) {
  if (&a == &b) return true;
  if (a.GetName() != b.GetName()) return false;
  if ((a.GetBase() == nullptr) != (b.GetBase() == nullptr)) return false;
  return a.GetBase() == nullptr || a.GetBase()->GetName() == b.GetBase()->GetName();
}

}  // namespace

UnknownReflectedNameException::~UnknownReflectedNameException() = default;
void UnknownReflectedNameException::Write(xostream& os) const {
  // Prints e.g. 'Unknown reflected enum : Colour'.
  os << "Unknown reflected " << kind_ << " : " << name_;
}
UnknownReflectedClassException::~UnknownReflectedClassException() = default;
DuplicateReflectedNameException::~DuplicateReflectedNameException() = default;

const char* ReflectedKindName(EReflectedKind kind) {
  switch (kind) {
    case EReflectedKind::kClass:
      return "class";
    case EReflectedKind::kInterface:
      return "interface";
    case EReflectedKind::kEnum:
      return "enum";
    case EReflectedKind::kTypedef:
      return "typedef";
    case EReflectedKind::kGlobalFunction:
      return "function";
    case EReflectedKind::kTypeOps:
      return "type ops";
  }
  // Reached only for a value outside the listed kinds.
  return "item";
}

const xstring* ReflectedEnum::FindValueName(std::int64_t value) const {
  // Returns the first name holding the value, in list order, or null if none.
  for (const auto& [n, v] : values) {
    if (v == value) return &n;
  }
  return nullptr;
}

XTarget* RegisterTarget(const dsTarget& d) {
  if (d.name.empty()) throw NorvSystemException("RegisterTarget: empty target name");
  Registry& r = Reg();
  MutexLock lk(r.mu);
  // Registering a name twice returns the same XTarget, and targets are never erased from this map,
  // so the pointer stays valid.
  auto& slot = r.targets[d.name];
  if (!slot) slot = std::make_unique<XTarget>(d.name);
  return slot.get();
}

XTarget* FindTarget(const xstring& name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  auto it = r.targets.find(name);
  return it == r.targets.end() ? nullptr : it->second.get();
}

void UnregisterTarget(XTarget* target) {
  // A null target is ignored; repeat calls for the same target find nothing left to remove.
  if (target == nullptr) return;
  Registry& r = Reg();
  MutexLock lk(r.mu);
  // The target object itself stays registered and can register items again.
  r.classes.Remove(target);
  r.interfaces.Remove(target);
  r.enums.Remove(target);
  r.typedefs.Remove(target);
  r.functions.Remove(target);
  r.typeOps.Remove(target);
}

const ReflectedClass& RegisterReflectedClass(XTarget& target, ReflectedClassInfo info) {
  if (info.name.empty()) throw NorvSystemException("RegisterReflectedClass: empty class name");
  // The name is copied first because info is moved into the class object.
  xstring name = info.name;
  auto cls = std::make_unique<ReflectedClass>(std::move(info));
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.classes.Add(
      name, &target, std::move(cls),
      [](const ReflectedClass& a, const ReflectedClass& b) {
        // Two registrations count as one class if they share the object table or report the same
        // size.
        return a.GetInfo().objectTable == b.GetInfo().objectTable || a.GetSize() == b.GetSize();
      },
      EReflectedKind::kClass);
}

const ReflectedClass* TryFindReflectedClass(const xstring& name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.classes.Find(name);
}

const ReflectedClass& FindReflectedClass(const xstring& name) {
  if (const ReflectedClass* c = TryFindReflectedClass(name)) return *c;
  throw UnknownReflectedClassException(name);
}

const ReflectedInterfaceEntry& RegisterReflectedInterface(XTarget& target,
                                                          const ReflectedInterface& iface,
                                                          xvector<ReflectedMethod> methods) {
  auto e = std::make_unique<ReflectedInterfaceEntry>();
  e->iface = &iface;
  e->methods = std::move(methods);
  Registry& r = Reg();
  MutexLock lk(r.mu);
  // The entry keeps a pointer to the caller's ReflectedInterface, which therefore must outlive the
  // registry's use of it.
  return r.interfaces.Add(
      iface.GetName(), &target, std::move(e),
      [](const ReflectedInterfaceEntry& a, const ReflectedInterfaceEntry& b) {
        return SameInterface(*a.iface, *b.iface);
      },
      EReflectedKind::kInterface);
}

const ReflectedEnum& RegisterReflectedEnum(XTarget& target, ReflectedEnum e) {
  if (e.name.empty()) throw NorvSystemException("RegisterReflectedEnum: empty name");
  xstring name = e.name;
  auto item = std::make_unique<ReflectedEnum>(std::move(e));
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.enums.Add(
      name, &target, std::move(item),
      [](const ReflectedEnum& a, const ReflectedEnum& b) {
        // Equal only with identical value lists and the same size.
        return a.values == b.values && a.size == b.size;
      },
      EReflectedKind::kEnum);
}

const ReflectionByteCodeValue& RegisterReflectedTypedef(XTarget& target, const xstring& name,
                                                        ReflectionByteCodeValue type) {
  if (name.empty()) throw NorvSystemException("RegisterReflectedTypedef: empty name");
  // Validated before taking the lock, so a bad description throws without touching the registry.
  type.AsReflectionByteCode().Validate();
  auto item = std::make_unique<ReflectionByteCodeValue>(std::move(type));
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.typedefs.Add(
      name, &target, std::move(item),
      [](const ReflectionByteCodeValue& a, const ReflectionByteCodeValue& b) { return a == b; },
      EReflectedKind::kTypedef);
}

const ReflectedFunction& RegisterReflectedGlobalFunction(XTarget& target, ReflectedFunction f) {
  if (f.name.empty()) throw NorvSystemException("RegisterReflectedGlobalFunction: empty name");
  xstring name = f.name;
  auto item = std::make_unique<ReflectedFunction>(std::move(f));
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.functions.Add(
      name, &target, std::move(item),
      [](const ReflectedFunction& a, const ReflectedFunction& b) {
        // A function with a null identity never matches, so registering it under a taken name
        // always throws.
        return a.identity != nullptr && a.identity == b.identity &&
               a.parameterNames == b.parameterNames;
      },
      EReflectedKind::kGlobalFunction);
}

void RegisterReflectedTypeOps(XTarget& target, const ReflectionByteCodeValue& type,
                              const TypeOps& ops) {
  type.AsReflectionByteCode().Validate();
  auto item = std::make_unique<TypeOpsEntry>();
  item->type = type;
  item->ops = &ops;
  Registry& r = Reg();
  MutexLock lk(r.mu);
  // Keyed by the raw description bytes; the returned reference is not needed because lookups go by
  // description.
  r.typeOps.Add(
      BytesKey(type.AsReflectionByteCode()), &target, std::move(item),
      // TypeOpsFor<T> has one copy per shared object, so equal layout counts as the same.
      [](const TypeOpsEntry& a, const TypeOpsEntry& b) {
        return a.ops == b.ops ||
               (a.ops->size == b.ops->size && a.ops->alignment == b.ops->alignment);
      },
      EReflectedKind::kTypeOps);
}

const ReflectedInterfaceEntry* TryFindReflectedInterface(const xstring& name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.interfaces.Find(name);
}
const ReflectedEnum* TryFindReflectedEnum(const xstring& name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.enums.Find(name);
}
const ReflectionByteCodeValue* TryFindReflectedTypedef(const xstring& name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.typedefs.Find(name);
}
const ReflectedFunction* TryFindReflectedGlobalFunction(const xstring& name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.functions.Find(name);
}
const TypeOps* TryFindRegisteredTypeOps(ReflectionByteCode type) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  // Only a byte-identical description finds the ops.
  const TypeOpsEntry* e = r.typeOps.Find(BytesKey(type));
  return e ? e->ops : nullptr;
}

const ReflectedInterfaceEntry& FindReflectedInterface(const xstring& name) {
  // Each Find variant turns a null Try lookup into an UnknownReflectedNameException naming the
  // kind.
  if (auto* p = TryFindReflectedInterface(name)) return *p;
  throw UnknownReflectedNameException("interface", name);
}
const ReflectedEnum& FindReflectedEnum(const xstring& name) {
  if (auto* p = TryFindReflectedEnum(name)) return *p;
  throw UnknownReflectedNameException("enum", name);
}
const ReflectionByteCodeValue& FindReflectedTypedef(const xstring& name) {
  if (auto* p = TryFindReflectedTypedef(name)) return *p;
  throw UnknownReflectedNameException("typedef", name);
}
const ReflectedFunction& FindReflectedGlobalFunction(const xstring& name) {
  if (auto* p = TryFindReflectedGlobalFunction(name)) return *p;
  throw UnknownReflectedNameException("function", name);
}

std::any InvokeReflectedGlobalFunction(const xstring& name, const ReflectedArgs& args) {
  // The lock is released before the invoker runs, so the function may itself use the registry.
  const ReflectedFunction* f = TryFindReflectedGlobalFunction(name);
  if (f == nullptr) throw ReflectedInvokeException("Unknown reflected function : " + name);
  if (!f->invoker) throw ReflectedInvokeException("Reflected function " + name + " has no invoker");
  try {
    // Global functions have no object, so the invoker gets a null self; invocation errors are
    // rethrown with the function name as a prefix.
    return f->invoker(nullptr, args);
  } catch (const ReflectedInvokeException& e) {
    throw ReflectedInvokeException(name + ": " + e.GetText());
  }
}

xvector<ReflectedItemRef> EnumerateReflected(const XTarget* target) {
  xvector<ReflectedItemRef> out;
  {
    Registry& r = Reg();
    MutexLock lk(r.mu);
    r.classes.Enumerate(target, EReflectedKind::kClass, out);
    r.interfaces.Enumerate(target, EReflectedKind::kInterface, out);
    r.enums.Enumerate(target, EReflectedKind::kEnum, out);
    r.typedefs.Enumerate(target, EReflectedKind::kTypedef, out);
    r.functions.Enumerate(target, EReflectedKind::kGlobalFunction, out);
    // Type ops are listed by hand because their map key is raw bytes; the readable description
    // serves as the name instead.
    for (const auto& [key, e] : r.typeOps.live) {
      if (target == nullptr ||
          std::find(e.targets.begin(), e.targets.end(), target) != e.targets.end()) {
        out.push_back({EReflectedKind::kTypeOps, e.item->type.ToString()});
      }
    }
  }
  // Sorted after the lock is released, using ReflectedItemRef's own ordering.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace norv
