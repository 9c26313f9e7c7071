#pragma once

#include <cstddef>
#include <utility>

#include "zoObject/iobject.h"
#include "zoUtils/export.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

class TypeOps;
class XTarget;

// A reflected interface: its full name ("norv::IPersistable") and the interface it extends.
// Registered once, immutable afterwards, shared by any thread.
class NORV_API ReflectedInterface {
 public:
  ReflectedInterface(xstring name, const ReflectedInterface* base);
  const xstring& GetName() const { return name_; }
  // The interface whose table this one's table begins with, or null.
  const ReflectedInterface* GetBase() const { return base_; }

 private:
  const xstring name_;
  const ReflectedInterface* const base_;
};

// What a class gives the registry when it registers (the class mixin fills it in).
struct ReflectedClassInfo {
  xstring name;      // full name, e.g. "app::Invoice"; unique in the registry
  size_t size = 0;   // sizeof the class
  // A new default-constructed instance, not yet registered with any space; null when the class
  // cannot be created by name.
  ptr<IObject> (*createInstance)() = nullptr;
  const IObject::Table* objectTable = nullptr;
  // Every interface the class implements with its table (IObject's included).
  xvector<std::pair<const ReflectedInterface*, const void*>> interfaces;
  // Operations on values of the class (copy, compare, serialise, ...), null when it has none.
  const TypeOps* typeOps = nullptr;
};

// A registered class. Immutable once registered; shared by any thread.
class NORV_API ReflectedClass {
 public:
  explicit ReflectedClass(ReflectedClassInfo info);
  const xstring& GetName() const { return info_.name; }
  size_t GetSize() const { return info_.size; }
  bool CanCreateInstance() const { return info_.createInstance != nullptr; }
  // A new default-constructed instance (not registered with a space). Throws
  // NorvSystemException when the class cannot be created by name.
  ptr<IObject> CreateInstance() const;
  // The class's table for `iface`, or null. Interfaces match by identity or by a base of a
  // listed interface.
  const void* FindInterfaceTable(const ReflectedInterface& iface) const;
  const TypeOps* GetTypeOps() const { return info_.typeOps; }
  const ReflectedClassInfo& GetInfo() const { return info_; }

 private:
  const ReflectedClassInfo info_;
};

// Registers a class against a target. Throws NorvSystemException when the name is already taken
// by another class. The class lives until its target is unregistered.
NORV_API const ReflectedClass& RegisterReflectedClass(XTarget& target, ReflectedClassInfo info);

// The class registered under `name`. Throws UnknownReflectedClassException ("Unknown reflected
// class : " name) when there is none.
NORV_API const ReflectedClass& FindReflectedClass(const xstring& name);
// As FindReflectedClass, null when there is none.
NORV_API const ReflectedClass* TryFindReflectedClass(const xstring& name);

}  // namespace norv
