#pragma once
// pref<T>: a persistent reference to an object with interface T, dereferenced as ptr<T>. The
// same three words and the same rules as prefbase (prefbase.h); TypeMismatchException for an
// object without T.

#include "zoPersistStore/residency/prefbase.h"

namespace norv {

// A persistent reference to an object with interface T (an interface of the runtime: a type
// with a nested Table and a static Reflected()). Dereferences return ptr<T>; an object
// without T gives TypeMismatchException. Same three words as prefbase.
template <class T>
class pref : public prefbase {
 public:
  pref() = default;
  pref(std::nullptr_t) {}  // NOLINT: null converts implicitly
  // Throws ObjectNotPersistableException for a non-null object without IPersistable.
  pref(ptr<T> p) { *this = p; }  // NOLINT: an object converts implicitly
  pref& operator=(ptr<T> p) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, IPersistable>) {
      Set(ptr<IPersistable>(p.object(), p.table()));
    } else {
      Set2(ptr<IObject>(p.object(), p ? AsObjectTable(p) : nullptr));
    }
    return *this;
  }
  pref& operator=(std::nullptr_t) {
    Clear();
    return *this;
  }

  ptr<T> Get() const { return As(prefbase::Get()); }
  ptr<T> TryGet() const { return As(prefbase::TryGet()); }
  ptr<T> GetInMemory() const { return As(prefbase::GetInMemory()); }
  ptr<T> AsyncGet() const { return As(prefbase::AsyncGet()); }
  ptr<T> GetNotNull() const { return As(prefbase::GetNotNull()); }
  ptr<T> GetBoundPtr() const { return As(prefbase::GetBoundPtr()); }

 private:
  static ptr<T> As(ptr<IPersistable> p) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, IPersistable>) {
      return p;
    } else {
      return Cast(p, std::remove_const_t<T>::Reflected()).template As<T>();
    }
  }
  // Every interface table starts with IObject's slots.
  static const IObject::Table* AsObjectTable(ptr<T> p) {
    return reinterpret_cast<const IObject::Table*>(p.table());
  }
};

}  // namespace norv
