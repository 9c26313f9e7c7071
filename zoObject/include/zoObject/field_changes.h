#pragma once
// Changes of an object's fields named by member pointer, so that the owner is written once:
//
//   Set(customer, &Customer::balance, 5);          // AssignValue, or AssignPref for a reference
//   Set(list, &CustomerList::first, customer);      // a reference: AssignPref
//   PushBack(customer, &Customer::tags, "gold");    // InsertIntoVector
//   Insert(customer, &Customer::codes, 7);          // InsertIntoSet (std::set)
//
// Each function is the mutation.h function of the field's kind on `owner->AsIObject()` and
// `owner->*field`, with the pref-visiting function of the field's type (declared_fields.h)
// when it holds persistent references, so the operation callbacks hear of the change exactly
// as from the hand-written call. Requires what mutation.h requires: the caller holds the lock
// of the owner's space. A vector of references changed through these functions is a plain
// vector (InsertIntoVector); model vectors and model sets, which own their targets, keep their
// own functions (InsertIntoMVector, InsertIntoMSet, ...).

#include <cstddef>
#include <set>
#include <type_traits>
#include <utility>

#include "zoObject/declared_fields.h"
#include "zoObject/mutation.h"

namespace norv {

namespace detail {
template <class F>
void VisitPrefsOfValue(IPrefVisitor& visitor, const void* v) {
  VisitPrefsInField(visitor, *static_cast<const F*>(v));
}
template <class F>
void VisitPrefsOfArray(IPrefVisitor& visitor, const void* first, std::size_t elementSize,
                       std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    VisitPrefsInField(visitor,
                      *reinterpret_cast<const F*>(static_cast<const char*>(first) + i * elementSize));
  }
}
// The pref-visiting function of F, null when F holds no references.
template <class F>
constexpr PrefVisitFn PrefVisitFnOf() {
  if constexpr (HoldsReferences<F>()) {
    return &VisitPrefsOfValue<F>;
  } else {
    return nullptr;
  }
}
template <class F>
constexpr PrefArrayVisitFn PrefArrayVisitFnOf() {
  if constexpr (HoldsReferences<F>()) {
    return &VisitPrefsOfArray<F>;
  } else {
    return nullptr;
  }
}
}  // namespace detail

// owner->*field = value. A persistent reference goes through AssignPref (so a reference to
// the target the field already designates changes nothing), any other type through
// AssignValue.
template <class C, class F, class V>
void Set(C* owner, F C::*field, V&& value) {
  if constexpr (detail::IsPersistentRef<F>::value) {
    AssignPref(owner->AsIObject(), owner->*field, F(std::forward<V>(value)));
  } else {
    AssignValue<F>(owner->AsIObject(), owner->*field, F(std::forward<V>(value)),
                   detail::PrefVisitFnOf<F>());
  }
}

// owner->*field += delta, through OffsetValue.
template <class C, class F, class D>
void Offset(C* owner, F C::*field, D delta) {
  OffsetValue<F>(owner->AsIObject(), owner->*field, static_cast<F>(delta));
}

// Inserts `value` before `index` of the vector field (index <= size, else NorvSystemException).
template <class C, class E, class V>
void Insert(C* owner, xvector<E> C::*field, std::size_t index, V&& value) {
  const E element(std::forward<V>(value));
  InsertIntoVector(owner->AsIObject(), owner->*field, index, &element, 1,
                   detail::PrefArrayVisitFnOf<E>());
}
template <class C, class E, class V>
void PushBack(C* owner, xvector<E> C::*field, V&& value) {
  Insert(owner, field, (owner->*field).size(), std::forward<V>(value));
}
// Erases [index, index + count) of the vector field (a range outside it throws
// NorvSystemException and changes nothing).
template <class C, class E>
void Erase(C* owner, xvector<E> C::*field, std::size_t index, std::size_t count = 1) {
  EraseFromVector(owner->AsIObject(), owner->*field, index, count,
                  detail::PrefArrayVisitFnOf<E>());
}

// Inserts `value` into the set field; false when it was there already.
template <class C, class E, class L, class V>
bool Insert(C* owner, std::set<E, L> C::*field, V&& value) {
  return InsertIntoSet(owner->AsIObject(), owner->*field, E(std::forward<V>(value)),
                       detail::PrefVisitFnOf<E>());
}
// Erases `value` from the set field; false when it was absent.
template <class C, class E, class L>
bool Erase(C* owner, std::set<E, L> C::*field, const E& value) {
  return EraseFromSet(owner->AsIObject(), owner->*field, value, detail::PrefVisitFnOf<E>());
}

}  // namespace norv
