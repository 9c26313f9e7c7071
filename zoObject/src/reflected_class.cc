/*
 * Implements class and interface reflection. ReflectedClass wraps a ReflectedClassInfo and looks
 * up interface tables, fields and methods by linear search. It creates instances through the
 * info's factory and invokes methods by name through each method's invoker. Interface identity is
 * by address, so the built-in interface descriptions are function-local statics. Argument errors
 * raised inside invokers are rethrown with the class and method name as a prefix.
 */
#include "zoObject/reflected_class.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "zoUtils/norv_system_exception.h"

namespace norv {

ReflectedInterface::ReflectedInterface(xstring name, const ReflectedInterface* base)
    : name_(std::move(name)), base_(base) {}

const ReflectedInterface& IObject::Reflected() {
  // Built on first call and shared afterwards; FindInterfaceTable compares by address, so every
  // caller must get this same object.
  static const ReflectedInterface iface("norv::IObject", nullptr);
  return iface;
}

const ReflectedInterface& IPersistable::Reflected() {
  static const ReflectedInterface iface("norv::IPersistable", &IObject::Reflected());
  return iface;
}

ReflectedClass::ReflectedClass(ReflectedClassInfo info) : info_(std::move(info)) {}

ptr<IObject> ReflectedClass::CreateInstance() const {
  if (info_.createInstance == nullptr) {
    throw NorvSystemException("Reflected class " + info_.name + " cannot be created by name");
  }
  return info_.createInstance();
}

const void* ReflectedClass::FindInterfaceTable(const ReflectedInterface& iface) const {
  // A listed interface answers for itself and for each interface its table begins with.
  for (const auto& [listed, table] : info_.interfaces) {
    // For a class that lists IPersistable, a request for IObject matches through the base chain
    // and returns the IPersistable table.
    for (const ReflectedInterface* i = listed; i != nullptr; i = i->GetBase()) {
      if (i == &iface) return table;
    }
  }
  // The object table answers for IObject only when no listed interface already did.
  if (&iface == &IObject::Reflected()) return info_.objectTable;
  return nullptr;
}

const ReflectedField* ReflectedClass::FindField(const xstring& name) const {
  for (const ReflectedField& f : info_.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const ReflectedMethod* ReflectedClass::FindMethod(const xstring& name) const {
  for (const ReflectedMethod& m : info_.methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::any ReflectedClass::InvokeMethod(void* self, const xstring& name,
                                      const ReflectedArgs& args) const {
  // Checks run in the order name, invoker, self, so a missing method is reported even when self is
  // null.
  const ReflectedMethod* m = FindMethod(name);
  if (m == nullptr) {
    throw ReflectedInvokeException("Reflected class " + info_.name + " has no method " + name);
  }
  if (!m->invoker) {
    throw ReflectedInvokeException("Method " + info_.name + "::" + name + " has no invoker");
  }
  if (self == nullptr) {
    throw ReflectedInvokeException("Method " + info_.name + "::" + name + " called on null");
  }
  try {
    return m->invoker(self, args);
  } catch (const ReflectedInvokeException& e) {
    throw ReflectedInvokeException(info_.name + "::" + name + ": " + e.GetText());
  }
}

ReflectedInvokeException::~ReflectedInvokeException() = default;

namespace detail {
namespace {
xstring Demangle(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed here with std::free; on failure the mangled
  // name is used instead.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? xstring(d.get()) : xstring(t.name());
}
}  // namespace

void ThrowArgumentMismatch(const char* what, std::size_t index, const std::type_info& expected,
                           const std::type_info& given) {
  // typeid(void) marks a missing argument, giving e.g. 'f argument 2: expected int, given
  // nothing'.
  throw ReflectedInvokeException(xstring(what) + " argument " + std::to_string(index) +
                                 ": expected " + Demangle(expected) + ", given " +
                                 (given == typeid(void) ? xstring("nothing") : Demangle(given)));
}

void ThrowArgumentCount(const char* what, std::size_t expected, std::size_t given) {
  throw ReflectedInvokeException(xstring(what) + " takes " + std::to_string(expected) +
                                 " arguments, given " + std::to_string(given));
}
}  // namespace detail

}  // namespace norv
