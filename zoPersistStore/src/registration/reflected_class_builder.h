#pragma once
// Building the reflected descriptions of the library's plain structures and service classes:
// fields with their offsets and types, field accessors ("Get"/"Set" followed by the field
// name) and methods with invokers.

#include <cstddef>
#include <utility>

#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// Accumulates a ReflectedClassInfo for class C. C must be default constructible when fields
// are added (a default instance measures their offsets).
template <class C>
class ReflectedClassBuilder {
 public:
  explicit ReflectedClassBuilder(const char* name) {
    info_.name = name;
    info_.size = sizeof(C);
  }

  // A field with its type description, plus its getter and setter methods.
  template <class F>
  ReflectedClassBuilder& Field(const char* name, F C::*member, ReflectionByteCodeValue type) {
    static const C probe{};
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                                 reinterpret_cast<const char*>(&probe));
    info_.fields.push_back(ReflectedField{name, offset, std::move(type)});
    info_.methods.push_back(ReflectedMethod{xstring("Get") + name, {}, Getter(member)});
    info_.methods.push_back(ReflectedMethod{xstring("Set") + name, {name}, Setter(member)});
    return *this;
  }

  // A method callable by name; `m` is a pointer to member function of C (or of a base).
  template <class M>
  ReflectedClassBuilder& Method(const char* name, xvector<xstring> parameterNames, M m) {
    info_.methods.push_back(ReflectedMethod{name, std::move(parameterNames), MakeMethodInvoker(m)});
    return *this;
  }

  ReflectedClassBuilder& Ops(const TypeOps& ops) {
    info_.typeOps = &ops;
    return *this;
  }

  // The description; the builder is spent afterwards.
  ReflectedClassInfo Build() { return std::move(info_); }

 private:
  template <class F>
  static ReflectedInvoker Getter(F C::*member) {
    return [member](void* self, const ReflectedArgs& args) -> std::any {
      auto get = [&]() -> F { return static_cast<const C*>(self)->*member; };
      return detail::InvokeWith<F, decltype(get)>(get, args, "method", std::index_sequence<>());
    };
  }
  template <class F>
  static ReflectedInvoker Setter(F C::*member) {
    return [member](void* self, const ReflectedArgs& args) -> std::any {
      auto set = [&](const F& v) { static_cast<C*>(self)->*member = v; };
      return detail::InvokeWith<void, decltype(set), const F&>(set, args, "method",
                                                               std::index_sequence<0>());
    };
  }

  ReflectedClassInfo info_;
};

}  // namespace norv
