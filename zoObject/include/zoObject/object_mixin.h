#pragma once
// Mixins that give an application class the runtime's object tables, so that a class is a few
// lines:
//
//   class Customer : public norv::PersistableObject<Customer> {
//     NORV_REFLECTED_CLASS(Customer, "app::Customer")
//     void Serialise(norv::Archive& ar) const;
//     void Deserialise(norv::InputArchive& ar);
//     void VisitPrefs(norv::IPrefVisitor& v) const;
//     void VisitObjects(norv::IObjectVisitor& v) const;  // optional: no references
//     bool RepresentsSubTree() const;                     // optional: false
//     void OnCreate(bool local);                          // optional: nothing
//     xstring name;
//   };
//
// A class that declares its fields (NORV_FIELDS, declared_fields.h) may leave out Serialise,
// Deserialise, VisitPrefs and VisitObjects: the mixin then uses the generated ones, and
// registers the fields with the class. A function the class writes itself is used instead of
// the generated one; Serialise and Deserialise are written both or neither.
//
// ReflectedObject<T> gives IObject only; PersistableObject<T> gives IObject and IPersistable
// (one table, so ptr<IPersistable> converts to ptr<IObject> without a lookup). The object's
// header (ObjSysState, then PersistObjState) is held by the mixin. Objects are heap objects from
// the object pool (object_allocator.h): create them with T::New (or the reflected class's
// CreateInstance) and hand them to a space with RegisterGcObject; the collector Destroys them
// (delete). A persistable object's
// OnGarbageCollect calls the persistable collect hook (cspace.h).
//
// Registration: the class is registered with the reflection registry on first use of
// T::Class() (by any table slot that needs the class), against the default object target, or
// earlier by an explicit T::Register(target). Nothing is registered by static initialisers.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "zoObject/cspace.h"
#include "zoObject/declared_fields.h"
#include "zoObject/iobject.h"
#include "zoObject/obj_sys_state.h"
#include "zoObject/object_allocator.h"
#include "zoObject/reflected_class.h"
#include "zoUtils/export.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

class XTarget;

// BindInterface on an object that lacks the interface: "Class <class> doesn't support interface
// <interface>".
class NORV_API InterfaceNotSupportedException : public NorvSystemException {
 public:
  using NorvSystemException::NorvSystemException;
  ~InterfaceNotSupportedException() override;
};

// The target that classes without an explicit registration register against on first use; null
// (the default) lets the runtime create its own target, "Norv/Application", when first needed.
// Returns the previous one.
NORV_API XTarget* SetDefaultObjectTarget(XTarget* target);

namespace detail {
// Registers `info` against `target`, or on first use (null `target`) against the default object
// target unless the class is registered already. Registering the same class again returns it;
// a name taken by another class throws DuplicateReflectedNameException. Any thread.
NORV_API const ReflectedClass& RegisterObjectClass(XTarget* target, ReflectedClassInfo info);
// Throws InterfaceNotSupportedException for BindInterface.
[[noreturn]] NORV_API void ThrowInterfaceNotSupported(const ReflectedClass& cls,
                                                      const ReflectedInterface& iface);

template <class U, class = void>
struct HasVisitObjects : std::false_type {};
template <class U>
struct HasVisitObjects<U, std::void_t<decltype(std::declval<const U&>().VisitObjects(
                              std::declval<IObjectVisitor&>()))>> : std::true_type {};
template <class U, class = void>
struct HasVisitPrefs : std::false_type {};
template <class U>
struct HasVisitPrefs<U, std::void_t<decltype(std::declval<const U&>().VisitPrefs(
                            std::declval<IPrefVisitor&>()))>> : std::true_type {};
template <class U, class = void>
struct HasSerialise : std::false_type {};
template <class U>
struct HasSerialise<U, std::void_t<decltype(std::declval<const U&>().Serialise(
                           std::declval<Archive&>()))>> : std::true_type {};
template <class U, class = void>
struct HasDeserialise : std::false_type {};
template <class U>
struct HasDeserialise<U, std::void_t<decltype(std::declval<U&>().Deserialise(
                             std::declval<InputArchive&>()))>> : std::true_type {};
template <class>
constexpr bool kAlwaysFalse = false;

template <class U, class = void>
struct HasRepresentsSubTree : std::false_type {};
template <class U>
struct HasRepresentsSubTree<U, std::void_t<decltype(std::declval<const U&>().RepresentsSubTree())>>
    : std::true_type {};
template <class U, class = void>
struct HasOnCreate : std::false_type {};
template <class U>
struct HasOnCreate<U, std::void_t<decltype(std::declval<U&>().OnCreate(true))>> : std::true_type {};

}  // namespace detail
template <class T>
class PersistableObject;
namespace detail {

// The table functions of class T (friend of T through NORV_REFLECTED_CLASS).
template <class T>
struct ObjectOps {
  static const T& Self(const void* self) { return *static_cast<const T*>(self); }
  static T& Mutable(void* self) { return *static_cast<T*>(self); }

  static const void* QueryInterface(const void*, const ReflectedInterface& iface) {
    // A persistable object's one table answers for IPersistable without a search of the
    // class's interfaces: the persistence library asks for it at each change of an object.
    if constexpr (std::is_base_of_v<PersistableObject<T>, T>) {
      if (&iface == &IPersistable::Reflected()) return &PersistableObject<T>::kPersistableTable;
    }
    return T::Class().FindInterfaceTable(iface);
  }
  static const void* BindInterface(const void* self, const ReflectedInterface& iface) {
    const void* table = QueryInterface(self, iface);
    if (table == nullptr) ThrowInterfaceNotSupported(T::Class(), iface);
    return table;
  }
  static const ReflectedClass& GetReflectedClass(const void*) { return T::Class(); }
  static void VisitObjects(const void* self, IObjectVisitor& visitor) {
    if constexpr (HasVisitObjects<T>::value) {
      Self(self).VisitObjects(visitor);
    } else if constexpr (HasDeclaredFields<T>::value) {
      VisitObjectFields(visitor, Self(self));
    }
  }
  static void OnGarbageCollectPlain(void*) {}
  static void OnGarbageCollectPersistable(void* self) {
    if (PersistableCollectHook hook = GetPersistableCollectHook()) {
      hook(ptr<IPersistable>(self, &T::kPersistableTable));
    }
  }
  static void Destroy(void* self) { delete static_cast<T*>(self); }
  static ObjSysState& GetSysState(const void* self) {
    return const_cast<ObjSysState&>(Self(self).sysState_);
  }
  static void VisitPrefs(const void* self, IPrefVisitor& visitor) {
    if constexpr (HasVisitPrefs<T>::value) {
      Self(self).VisitPrefs(visitor);
    } else if constexpr (HasDeclaredFields<T>::value) {
      VisitPrefFields(visitor, Self(self));
    } else {
      static_assert(kAlwaysFalse<T>, "a persistable class declares its fields or writes VisitPrefs");
    }
  }
  static bool RepresentsSubTree(const void* self) {
    if constexpr (HasRepresentsSubTree<T>::value) {
      return Self(self).RepresentsSubTree();
    } else {
      return false;
    }
  }
  static void Serialise(const void* self, Archive& ar) {
    static_assert(HasSerialise<T>::value == HasDeserialise<T>::value,
                  "a class writes both Serialise and Deserialise, or neither");
    if constexpr (HasSerialise<T>::value) {
      Self(self).Serialise(ar);
    } else if constexpr (HasDeclaredFields<T>::value) {
      SerialiseFields(ar, Self(self));
    } else {
      static_assert(kAlwaysFalse<T>, "a persistable class declares its fields or writes Serialise");
    }
  }
  static void Deserialise(void* self, InputArchive& ar) {
    if constexpr (HasDeserialise<T>::value) {
      Mutable(self).Deserialise(ar);
    } else if constexpr (HasDeclaredFields<T>::value) {
      DeserialiseFields(ar, Mutable(self), T::ReflectedClassName());
    } else {
      static_assert(kAlwaysFalse<T>,
                    "a persistable class declares its fields or writes Deserialise");
    }
  }
  static void AddFields(ReflectedClassInfo& info) {
    if constexpr (HasDeclaredFields<T>::value) {
      AddDeclaredFields<T>(info);
      // Only the generated Serialise writes declared-fields records; a class's own writes
      // bytes that no schema describes.
      if constexpr (!HasSerialise<T>::value) info.recordSchema = RecordSchemaOf<T>();
    }
  }
  static void OnCreate(void* self, bool local) {
    if constexpr (HasOnCreate<T>::value) Mutable(self).OnCreate(local);
  }
  static PersistObjState& GetPersistObjState(const void* self) {
    return const_cast<PersistObjState&>(Self(self).persistObjState_);
  }
  static ptr<IObject> Create() {
    if constexpr (std::is_default_constructible_v<T>) {
      T* t = new T();
      return t->AsIObject();
    } else {
      return nullptr;
    }
  }
};
}  // namespace detail

// Declares the class's reflected name and lets the mixin reach its members. Place it in the
// class body; it leaves the access public.
#define NORV_REFLECTED_CLASS(Class, Name)         \
  friend struct ::norv::detail::ObjectOps<Class>; \
                                                  \
 public:                                          \
  static const char* ReflectedClassName() { return Name; }

// A reflected object with the IObject interface only.
template <class T>
class ReflectedObject : public PooledObjectMemory {
 public:
  static constexpr IObject::Table kObjectTable = {&detail::ObjectOps<T>::QueryInterface,
                                                  &detail::ObjectOps<T>::BindInterface,
                                                  &detail::ObjectOps<T>::GetReflectedClass,
                                                  &detail::ObjectOps<T>::VisitObjects,
                                                  &detail::ObjectOps<T>::OnGarbageCollectPlain,
                                                  &detail::ObjectOps<T>::Destroy,
                                                  &detail::ObjectOps<T>::GetSysState};

  // The registered class (registered now when it is not yet).
  static const ReflectedClass& Class() {
    static const ReflectedClass& cls = detail::RegisterObjectClass(nullptr, Info());
    return cls;
  }
  // Registers the class against `target` before its first use (afterwards: returns the class
  // already registered).
  static const ReflectedClass& Register(XTarget& target) {
    return detail::RegisterObjectClass(&target, Info());
  }
  static ReflectedClassInfo Info() {
    ReflectedClassInfo info;
    info.name = T::ReflectedClassName();
    info.size = sizeof(T);
    info.createInstance = &detail::ObjectOps<T>::Create;
    info.objectTable = &kObjectTable;
    info.interfaces.emplace_back(&IObject::Reflected(), &kObjectTable);
    detail::ObjectOps<T>::AddFields(info);
    return info;
  }
  // A new object registered with `cs` (or the thread's current space when null).
  template <class... Args>
  static T* New(CSpace* cs, Args&&... args) {
    T* t = new T(std::forward<Args>(args)...);
    if (cs) {
      RegisterGcObject(cs, t->AsIObject());
    } else {
      RegisterGcObject(t->AsIObject());
    }
    return t;
  }

  ptr<IObject> AsIObject() const {
    return ptr<IObject>(const_cast<T*>(static_cast<const T*>(this)), &kObjectTable);
  }

 protected:
  ReflectedObject() = default;
  ~ReflectedObject() = default;
  ReflectedObject(const ReflectedObject&) = delete;
  ReflectedObject& operator=(const ReflectedObject&) = delete;

 private:
  friend struct detail::ObjectOps<T>;
  ObjSysState sysState_;
};

// A reflected persistable object: IObject, then IPersistable, in one table.
template <class T>
class PersistableObject : public PooledObjectMemory {
 public:
  static constexpr IPersistable::Table kPersistableTable = {
      {&detail::ObjectOps<T>::QueryInterface, &detail::ObjectOps<T>::BindInterface,
       &detail::ObjectOps<T>::GetReflectedClass, &detail::ObjectOps<T>::VisitObjects,
       &detail::ObjectOps<T>::OnGarbageCollectPersistable, &detail::ObjectOps<T>::Destroy,
       &detail::ObjectOps<T>::GetSysState},
      &detail::ObjectOps<T>::VisitPrefs,
      &detail::ObjectOps<T>::RepresentsSubTree,
      &detail::ObjectOps<T>::Serialise,
      &detail::ObjectOps<T>::Deserialise,
      &detail::ObjectOps<T>::OnCreate,
      &detail::ObjectOps<T>::GetPersistObjState};

  static const ReflectedClass& Class() {
    static const ReflectedClass& cls = detail::RegisterObjectClass(nullptr, Info());
    return cls;
  }
  static const ReflectedClass& Register(XTarget& target) {
    return detail::RegisterObjectClass(&target, Info());
  }
  static ReflectedClassInfo Info() {
    ReflectedClassInfo info;
    info.name = T::ReflectedClassName();
    info.size = sizeof(T);
    info.createInstance = &detail::ObjectOps<T>::Create;
    info.objectTable = &kPersistableTable;
    info.interfaces.emplace_back(&IObject::Reflected(), &kPersistableTable);
    info.interfaces.emplace_back(&IPersistable::Reflected(), &kPersistableTable);
    detail::ObjectOps<T>::AddFields(info);
    return info;
  }
  template <class... Args>
  static T* New(CSpace* cs, Args&&... args) {
    T* t = new T(std::forward<Args>(args)...);
    if (cs) {
      RegisterGcObject(cs, t->AsIObject());
    } else {
      RegisterGcObject(t->AsIObject());
    }
    return t;
  }

  ptr<IPersistable> AsIPersistable() const {
    return ptr<IPersistable>(const_cast<T*>(static_cast<const T*>(this)), &kPersistableTable);
  }
  ptr<IObject> AsIObject() const { return AsIPersistable(); }
  // The object's OID, 0 while transient.
  uint64_t GetOid() const { return persistObjState_.oid; }

 protected:
  PersistableObject() = default;
  ~PersistableObject() = default;
  PersistableObject(const PersistableObject&) = delete;
  PersistableObject& operator=(const PersistableObject&) = delete;

 private:
  friend struct detail::ObjectOps<T>;
  ObjSysState sysState_;
  PersistObjState persistObjState_;
};

}  // namespace norv
