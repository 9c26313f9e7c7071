#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>

namespace norv {

class ReflectedInterface;

// The null-interface marker: converts to a null ptr<I> (and to the null OID).
struct NullInterface {};
inline constexpr NullInterface nullInterface{};

namespace detail {
template <class I>
using TableOf = typename std::remove_const_t<I>::Table;

// ptr<From> converts to ptr<To> without a lookup when To's table is a prefix of From's (the
// tables derive from each other) and the conversion adds, never drops, const.
template <class From, class To>
inline constexpr bool kPtrConvertible =
    std::is_base_of_v<TableOf<To>, TableOf<From>> &&
    (std::is_const_v<To> || !std::is_const_v<From>);
}  // namespace detail

// A two-word interface pointer: the object's address, then the function table of interface I.
// An interface I is a type with a nested `Table` of plain function pointers whose first argument
// is the object, and `static const ReflectedInterface& Reflected()`. ptr is a plain value: it
// neither owns nor counts; the object belongs to its space's collector. Null when the object
// word is null (the table word is then null too).
template <class I>
class ptr {
 public:
  using Interface = I;
  using Table = detail::TableOf<I>;

  constexpr ptr() = default;
  constexpr ptr(std::nullptr_t) {}
  constexpr ptr(NullInterface) {}
  constexpr ptr(void* object, const Table* table)
      : object_(object), table_(object ? table : nullptr) {}

  template <class J, std::enable_if_t<detail::kPtrConvertible<J, I>, int> = 0>
  constexpr ptr(const ptr<J>& other)  // NOLINT: implicit like a base-pointer conversion
      : object_(other.object()), table_(other.table()) {}

  constexpr void* object() const { return object_; }
  constexpr const Table* table() const { return table_; }
  constexpr explicit operator bool() const { return object_ != nullptr; }

  // The object word as a concrete class pointer; the caller knows the class.
  template <class T>
  T* As() const {
    return static_cast<T*>(object_);
  }

  friend constexpr bool operator==(const ptr& a, const ptr& b) { return a.object_ == b.object_; }
  friend constexpr bool operator!=(const ptr& a, const ptr& b) { return a.object_ != b.object_; }
  friend constexpr bool operator<(const ptr& a, const ptr& b) {
    return std::less<void*>()(a.object_, b.object_);
  }

 private:
  void* object_ = nullptr;
  const Table* table_ = nullptr;
};

// An interface pointer whose interface is known only at run time (a ReflectedInterface): the
// object word and the untyped table of that interface.
struct AnyInterface {
  void* object = nullptr;
  const void* table = nullptr;

  explicit operator bool() const { return object != nullptr; }

  // Reinterprets as ptr<I>; the caller guarantees `table` is I's table.
  template <class I>
  ptr<I> As() const {
    return ptr<I>(object, static_cast<const typename ptr<I>::Table*>(table));
  }
};

}  // namespace norv
