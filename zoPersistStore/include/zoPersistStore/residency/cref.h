#pragma once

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

}  // namespace norv
