#pragma once
// Type-erased calls of reflected functions and methods: arguments travel as std::any, in
// parameter order. An argument matches a parameter of type P (after removing reference and
// const) when it holds P, std::reference_wrapper<P> or, for a const or by-value parameter,
// std::reference_wrapper<const P>; a parameter `P&` (non-const) needs std::reference_wrapper<P>.
// An integral argument also matches an integral parameter of another type when its value fits.
// The result is the returned value in a std::any (empty for void).

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zoUtils/export.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

using ReflectedArgs = xvector<std::any>;

// A call by name that cannot be made: unknown name, wrong number or type of arguments.
class NORV_API ReflectedInvokeException : public NorvSystemException {
 public:
  using NorvSystemException::NorvSystemException;
  ~ReflectedInvokeException() override;
};

// Invokes with `self` (null for global functions) and the arguments.
using ReflectedInvoker = std::function<std::any(void* self, const ReflectedArgs& args)>;

namespace detail {

[[noreturn]] NORV_API void ThrowArgumentMismatch(const char* what, std::size_t index,
                                                 const std::type_info& expected,
                                                 const std::type_info& given);
[[noreturn]] NORV_API void ThrowArgumentCount(const char* what, std::size_t expected,
                                              std::size_t given);

template <class V, class A>
bool TryIntegral(const std::any& a, V& out) {
  if (const A* p = std::any_cast<A>(&a)) {
    if constexpr (std::is_same_v<A, bool> || std::is_same_v<V, bool>) {
      if (!std::is_same_v<A, V>) return false;
      out = static_cast<V>(*p);
      return true;
    } else {
      if (std::is_signed_v<A> && *p < 0) {
        if (!std::is_signed_v<V> || static_cast<std::int64_t>(*p) <
                                        static_cast<std::int64_t>(std::numeric_limits<V>::min()))
          return false;
      } else if (static_cast<std::uint64_t>(*p) >
                 static_cast<std::uint64_t>(std::numeric_limits<V>::max())) {
        return false;
      }
      out = static_cast<V>(*p);
      return true;
    }
  }
  return false;
}

// The argument for parameter type P, or a ReflectedInvokeException.
template <class P>
decltype(auto) ArgAs(const std::any& a, const char* what, std::size_t index) {
  using V = std::remove_cv_t<std::remove_reference_t<P>>;
  constexpr bool kMutableRef =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  if constexpr (kMutableRef) {
    if (auto* r = std::any_cast<std::reference_wrapper<V>>(&a)) return static_cast<V&>(r->get());
    ThrowArgumentMismatch(what, index, typeid(std::reference_wrapper<V>), a.type());
  } else {
    if (auto* v = std::any_cast<V>(&a)) return static_cast<const V&>(*v);
    if (auto* r = std::any_cast<std::reference_wrapper<V>>(&a))
      return static_cast<const V&>(r->get());
    if (auto* r = std::any_cast<std::reference_wrapper<const V>>(&a))
      return static_cast<const V&>(r->get());
    ThrowArgumentMismatch(what, index, typeid(V), a.type());
  }
}

template <class P>
struct ArgHolder {
  using V = std::remove_cv_t<std::remove_reference_t<P>>;
  static constexpr bool kMutableRef =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  const V* ref = nullptr;  // into the argument's std::any, which outlives the call
  V* mutableRef = nullptr;
  V converted{};
  bool useConverted = false;  // moving the holder keeps `converted` valid

  ArgHolder(const std::any& a, const char* what, std::size_t index) {
    if constexpr (kMutableRef) {
      mutableRef = &ArgAs<P>(a, what, index);
    } else if constexpr (std::is_integral_v<V>) {
      if (TryIntegral<V, V>(a, converted) || TryIntegral<V, int>(a, converted) ||
          TryIntegral<V, std::int64_t>(a, converted) ||
          TryIntegral<V, std::uint64_t>(a, converted) || TryIntegral<V, unsigned>(a, converted) ||
          TryIntegral<V, std::int32_t>(a, converted) ||
          TryIntegral<V, std::int16_t>(a, converted) ||
          TryIntegral<V, std::uint16_t>(a, converted) ||
          TryIntegral<V, std::int8_t>(a, converted) || TryIntegral<V, std::uint8_t>(a, converted) ||
          TryIntegral<V, long long>(a, converted) ||
          TryIntegral<V, unsigned long long>(a, converted)) {
        useConverted = true;
      } else {
        ref = &ArgAs<P>(a, what, index);
      }
    } else {
      ref = &ArgAs<P>(a, what, index);
    }
  }
  decltype(auto) Get() {
    if constexpr (kMutableRef) {
      return static_cast<V&>(*mutableRef);
    } else {
      return static_cast<const V&>(useConverted ? converted : *ref);
    }
  }
};

template <class R, class F, class... P, std::size_t... I>
std::any InvokeWith(const F& f, const ReflectedArgs& args, const char* what,
                    std::index_sequence<I...>) {
  if (args.size() != sizeof...(P)) ThrowArgumentCount(what, sizeof...(P), args.size());
  std::tuple<ArgHolder<P>...> holders{ArgHolder<P>(args[I], what, I)...};
  if constexpr (std::is_void_v<R>) {
    f(std::get<I>(holders).Get()...);
    return std::any();
  } else {
    return std::any(f(std::get<I>(holders).Get()...));
  }
}

}  // namespace detail

// An invoker for a free function.
template <class R, class... P>
ReflectedInvoker MakeFunctionInvoker(R (*fn)(P...)) {
  return [fn](void*, const ReflectedArgs& args) -> std::any {
    return detail::InvokeWith<R, decltype(fn), P...>(fn, args, "function",
                                                     std::index_sequence_for<P...>());
  };
}

// An invoker for a member function; `self` is the object word (a C*).
template <class R, class C, class... P>
ReflectedInvoker MakeMethodInvoker(R (C::*m)(P...)) {
  return [m](void* self, const ReflectedArgs& args) -> std::any {
    auto call = [&](auto&&... a) -> R { return (static_cast<C*>(self)->*m)(a...); };
    return detail::InvokeWith<R, decltype(call), P...>(call, args, "method",
                                                       std::index_sequence_for<P...>());
  };
}
template <class R, class C, class... P>
ReflectedInvoker MakeMethodInvoker(R (C::*m)(P...) const) {
  return [m](void* self, const ReflectedArgs& args) -> std::any {
    auto call = [&](auto&&... a) -> R { return (static_cast<const C*>(self)->*m)(a...); };
    return detail::InvokeWith<R, decltype(call), P...>(call, args, "method",
                                                       std::index_sequence_for<P...>());
  };
}

// A reflected method of a class or interface.
struct ReflectedMethod {
  xstring name;
  xvector<xstring> parameterNames;
  ReflectedInvoker invoker;  // may be empty for interfaces described by name only
};

}  // namespace norv
