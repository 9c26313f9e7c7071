#pragma once

#include <cstdint>

#include "zoObject/ptr.h"
#include "zoUtils/export.h"

namespace norv {

class Archive;
class InputArchive;
class CSpace;
class ReflectedClass;
class ReflectedInterface;
class IPrefVisitor;  // defined by the persistence library; the runtime only passes it through
struct ObjSysState;  // the runtime header every object starts with (obj_sys_state.h)

struct IObject;
struct IPersistable;

// Visits the references that an object holds, for the collector and for walks.
// Implementations are used by one thread at a time.
class NORV_API IObjectVisitor {
 public:
  // An ordinary reference: during a collection the target is kept alive.
  virtual void VisitObject(ptr<const IObject> target) = 0;
  // A reference to a persistent object through its cached pointer (the persistent reference's
  // second and third words). During a collection the collector may evict the target: it then
  // clears `cached` and does not keep the target alive. A null `cached` is ignored.
  virtual void VisitPersistentRef(ptr<IPersistable>& cached) = 0;

 protected:
  ~IObjectVisitor() = default;
};

// The base interface of every runtime object. Slot order is fixed (seven slots).
struct NORV_API IObject {
  struct Table {
    // The object's table for `iface`, or null when the object does not implement it.
    const void* (*QueryInterface)(const void* self, const ReflectedInterface& iface);
    // As QueryInterface, but throws InterfaceNotSupportedException when it is absent.
    const void* (*BindInterface)(const void* self, const ReflectedInterface& iface);
    const ReflectedClass& (*GetReflectedClass)(const void* self);
    // Hands every reference the object holds to the visitor.
    void (*VisitObjects)(const void* self, IObjectVisitor& visitor);
    // Called by the collector on an unreachable object just before Destroy.
    void (*OnGarbageCollect)(void* self);
    // Frees the object. The collector calls it once; nothing may use the object afterwards.
    void (*Destroy)(void* self);
    ObjSysState& (*GetSysState)(const void* self);
  };
  static const ReflectedInterface& Reflected();
};

// The per-object state that every persistable object holds. Its first word is the object's OID,
// 0 while the object is transient.
struct PersistObjState {
  uint64_t oid = 0;
};

// A persistable object: IObject's seven slots, then six more (fixed order), so that
// ptr<IPersistable> converts to ptr<IObject> without a lookup.
struct NORV_API IPersistable {
  struct Table : IObject::Table {
    void (*VisitPrefs)(const void* self, IPrefVisitor& visitor);
    // True when the object stands for a whole sub-tree that is deleted with it.
    bool (*RepresentsSubTree)(const void* self);
    void (*Serialise)(const void* self, Archive& ar);
    void (*Deserialise)(void* self, InputArchive& ar);
    // Told when the object was created (local: in this process) and has become reachable.
    void (*OnCreate)(void* self, bool local);
    PersistObjState& (*GetPersistObjState)(const void* self);
  };
  static const ReflectedInterface& Reflected();
};

// Conversion by run-time lookup (QueryInterface): null when `p` is null or lacks I.
template <class I, class J>
ptr<I> qicast(const ptr<J>& p) {
  if (!p) return nullptr;
  const void* table = p.table()->QueryInterface(p.object(), std::remove_const_t<I>::Reflected());
  return ptr<I>(table ? p.object() : nullptr, static_cast<const typename ptr<I>::Table*>(table));
}

}  // namespace norv
