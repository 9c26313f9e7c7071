#pragma once
// cref<T>: a persistent reference to an object of the concrete persistable class T,
// dereferenced as T*; cref<void> for any persistable class. The same three words and the same
// rules as prefbase (prefbase.h); NorvSystemException for an object of another class.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "zoPersistStore/residency/prefbase.h"

namespace norv {

// A persistent reference to an object of the concrete persistable class T (a
// PersistableObject<T>). Dereferences return T*; an object of another class (a wrong OID or a
// damaged store) gives NorvSystemException, never a pointer of the wrong type. Same three
// words as prefbase.
template <class T>
class cref : public prefbase {
 public:
  cref() = default;
  cref(std::nullptr_t) {}  // NOLINT: null converts implicitly
  cref(T* t) { Set(t); }   // NOLINT: an object converts implicitly

  cref& operator=(T* t) {
    Set(t);
    return *this;
  }
  cref& operator=(std::nullptr_t) {
    Clear();
    return *this;
  }
  void Set(T* t) { prefbase::Set(t != nullptr ? t->AsIPersistable() : ptr<IPersistable>()); }

  T* Get() const { return As(prefbase::Get()); }
  T* TryGet() const { return As(prefbase::TryGet()); }
  T* GetInMemory() const { return As(prefbase::GetInMemory()); }
  T* AsyncGet() const { return As(prefbase::AsyncGet()); }
  T* GetNotNull() const { return As(prefbase::GetNotNull()); }
  T* GetBoundPtr() const { return As(prefbase::GetBoundPtr()); }
  T* operator->() const { return GetNotNull(); }
  T& operator*() const { return *GetNotNull(); }

 private:
  static T* As(ptr<IPersistable> p) {
    if (!p) return nullptr;
    // Each shared object has its own copy of a class's tables: compare the classes when the
    // tables differ.
    if (p.table() != &T::kPersistableTable &&
        &p.table()->GetReflectedClass(p.object()) != &T::Class()) {
      detail::ThrowWrongClass(p.table()->GetReflectedClass(p.object()), T::ReflectedClassName());
    }
    return static_cast<T*>(p.object());
  }
};

// A persistent reference to a persistable object of any class, set from a pointer to a
// concrete persistable class (a PersistableObject<T>: the B+ tree's nodes, for one). Same
// three words as prefbase, whose dereferences give ptr<IPersistable>.
template <>
class cref<void> : public prefbase {
  template <class T>
  using IfPersistable = decltype(std::declval<T*>()->AsIPersistable());

 public:
  cref() = default;
  cref(std::nullptr_t) {}  // NOLINT: null converts implicitly
  // Any reference is a cref<void>.
  cref(const prefbase& r) : prefbase(r) {}  // NOLINT: converts implicitly
  template <class T, class = IfPersistable<T>>
  cref(T* t) {  // NOLINT: an object converts implicitly
    Set(t);
  }

  // Binds the object with its class's IPersistable table and clears the OID.
  template <class T, class = IfPersistable<T>>
  void Set(T* t) {
    prefbase::Set(t != nullptr ? t->AsIPersistable() : ptr<IPersistable>());
  }
  using prefbase::Set;
  template <class T, class = IfPersistable<T>>
  cref& operator=(T* t) {
    Set(t);
    return *this;
  }
  cref& operator=(std::nullptr_t) {
    Clear();
    return *this;
  }
  cref& operator=(const prefbase& r) {
    prefbase::operator=(r);
    return *this;
  }
};

static_assert(sizeof(cref<void>) == sizeof(prefbase), "a cref is the three words of prefbase");
static_assert(std::is_trivially_copyable<cref<void>>::value ==
                  std::is_trivially_copyable<prefbase>::value,
              "a cref<void> moves as bytes wherever a prefbase does");

// Strided array operations over persistent references (cref<T> or prefbase): `stride` is the
// distance between elements in bytes. A reference is stored as its OID alone and read back
// without an object pointer.
namespace detail {
template <class R>
using IfPref = std::enable_if_t<std::is_base_of<prefbase, R>::value>;
template <class R>
R& PrefAt(void* first, std::size_t stride, std::size_t i) {
  return *reinterpret_cast<R*>(static_cast<unsigned char*>(first) + i * stride);
}
template <class R>
const R& PrefAt(const void* first, std::size_t stride, std::size_t i) {
  return *reinterpret_cast<const R*>(static_cast<const unsigned char*>(first) + i * stride);
}
}  // namespace detail

template <class R, class = detail::IfPref<R>>
void ConstructArray(R* first, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    new (static_cast<void*>(&detail::PrefAt<R>(static_cast<void*>(first), stride, i))) R();
  }
}
template <class R, class = detail::IfPref<R>>
void DestructArray(R* first, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) detail::PrefAt<R>(static_cast<void*>(first), stride, i).~R();
}
template <class R, class = detail::IfPref<R>>
void SerialiseArray(Archive& ar, const R* first, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    detail::PrefAt<R>(static_cast<const void*>(first), stride, i).Serialise(ar, false);
  }
}
template <class R, class = detail::IfPref<R>>
void DeserialiseArray(InputArchive& ar, R* first, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    detail::PrefAt<R>(static_cast<void*>(first), stride, i).Deserialise(ar, false);
  }
}
template <class R, class = detail::IfPref<R>>
void VisitObjectsInArray(IObjectVisitor& v, const R* first, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    detail::PrefAt<R>(static_cast<const void*>(first), stride, i).VisitObjects(v);
  }
}
template <class R, class = detail::IfPref<R>>
void VisitPrefsInArray(IPrefVisitor& v, const R* first, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    v.VisitPref(detail::PrefAt<R>(static_cast<const void*>(first), stride, i));
  }
}

}  // namespace norv
