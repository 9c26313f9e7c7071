#pragma once
// The reflection registry beyond classes (reflected_class.h): interfaces, enumerations,
// typedefs, global functions and the TypeOps of named value types, with lookups and an
// enumeration of everything registered.
//
// Every item is registered against a target (reflection_target.h). A name belongs to one item
// of its kind; registering an equal item again (the same interface object, an enum with the
// same values, a typedef of the same type, the same function, the same TypeOps) adds the target
// and is otherwise a no-op, while a different item under a taken name throws
// DuplicateReflectedNameException. Items live until all their targets are unregistered;
// references handed out stay valid for the life of the process.
// Thread-safety: every function here may be called from any thread. The registry's one mutex is
// a leaf: it is taken after any other lock (a space's, a class-id map's) and nothing outside
// the registry is called while it is held.

#include <cstdint>
#include <utility>

#include "zoObject/reflected_class.h"
#include "zoObject/reflected_invoker.h"
#include "zoObject/reflection_byte_code.h"
#include "zoObject/reflection_target.h"
#include "zoUtils/export.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

struct TypeOps;

enum class EReflectedKind { kClass, kInterface, kEnum, kTypedef, kGlobalFunction, kTypeOps };
NORV_API const char* ReflectedKindName(EReflectedKind kind);  // "class", "interface", ...

// A registered enumeration: values in declaration order.
struct NORV_API ReflectedEnum {
  xstring name;
  xvector<std::pair<xstring, std::int64_t>> values;
  // sizeof the enumeration (1, 2, 4 or 8): FindTypeOps of kEnum gives the signed integer
  // operations of this size.
  std::size_t size = sizeof(std::int64_t);
  // The name of `value`, or null.
  const xstring* FindValueName(std::int64_t value) const;
};

// A registered global function.
struct ReflectedFunction {
  xstring name;
  xvector<xstring> parameterNames;
  ReflectedInvoker invoker;
  const void* identity = nullptr;  // the function's address: equal registrations share it
};

// A registered interface with its methods.
struct ReflectedInterfaceEntry {
  const ReflectedInterface* iface = nullptr;
  xvector<ReflectedMethod> methods;
};

// One registered item, for enumeration.
struct ReflectedItemRef {
  EReflectedKind kind;
  xstring name;
  friend bool operator==(const ReflectedItemRef& a, const ReflectedItemRef& b) {
    return a.kind == b.kind && a.name == b.name;
  }
  friend bool operator<(const ReflectedItemRef& a, const ReflectedItemRef& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  }
};

NORV_API const ReflectedInterfaceEntry& RegisterReflectedInterface(
    XTarget& target, const ReflectedInterface& iface, xvector<ReflectedMethod> methods = {});
NORV_API const ReflectedEnum& RegisterReflectedEnum(XTarget& target, ReflectedEnum e);
NORV_API const ReflectionByteCodeValue& RegisterReflectedTypedef(XTarget& target,
                                                                 const xstring& name,
                                                                 ReflectionByteCodeValue type);
NORV_API const ReflectedFunction& RegisterReflectedGlobalFunction(XTarget& target,
                                                                  ReflectedFunction f);
// Registers a free function by address, e.g.
//   RegisterReflectedGlobalFunction(t, "norv::GetOid", {"po"}, &GetOid);
template <class R, class... P>
const ReflectedFunction& RegisterReflectedGlobalFunction(XTarget& target, xstring name,
                                                         xvector<xstring> parameterNames,
                                                         R (*fn)(P...)) {
  ReflectedFunction f;
  f.name = std::move(name);
  f.parameterNames = std::move(parameterNames);
  f.invoker = MakeFunctionInvoker(fn);
  f.identity = reinterpret_cast<const void*>(fn);
  return RegisterReflectedGlobalFunction(target, std::move(f));
}
// Makes FindTypeOps(type) answer `ops` (for named value types, vectors, ...). `ops` must
// outlive its registration. Operations of the same size and alignment count as the same
// registration (each shared object has its own copy of TypeOpsFor<T>).
NORV_API void RegisterReflectedTypeOps(XTarget& target, const ReflectionByteCodeValue& type,
                                       const TypeOps& ops);

// Lookups: null when the name is unknown.
NORV_API const ReflectedInterfaceEntry* TryFindReflectedInterface(const xstring& name);
NORV_API const ReflectedEnum* TryFindReflectedEnum(const xstring& name);
NORV_API const ReflectionByteCodeValue* TryFindReflectedTypedef(const xstring& name);
NORV_API const ReflectedFunction* TryFindReflectedGlobalFunction(const xstring& name);
// The TypeOps registered for exactly this description (no typedef or class resolution: see
// FindTypeOps), or null.
NORV_API const TypeOps* TryFindRegisteredTypeOps(ReflectionByteCode type);

// As above, throwing UnknownReflectedNameException ("Unknown reflected interface : X", ...).
NORV_API const ReflectedInterfaceEntry& FindReflectedInterface(const xstring& name);
NORV_API const ReflectedEnum& FindReflectedEnum(const xstring& name);
NORV_API const ReflectionByteCodeValue& FindReflectedTypedef(const xstring& name);
NORV_API const ReflectedFunction& FindReflectedGlobalFunction(const xstring& name);

// Calls the global function `name`. Throws ReflectedInvokeException for an unknown name or
// arguments that do not match its parameters; passes on what the function throws.
NORV_API std::any InvokeReflectedGlobalFunction(const xstring& name, const ReflectedArgs& args);

// Everything registered against `target` (all targets when null), sorted by kind, then name.
// TypeOps entries are named by their description's text.
NORV_API xvector<ReflectedItemRef> EnumerateReflected(const XTarget* target = nullptr);

}  // namespace norv
