#pragma once
// prefbase: the persistent reference, an OID plus a cached pointer, which binds its target in the
// thread's current PSpace when dereferenced; and the helpers that serialise and visit it.
// pref<T> (pref.h) and cref<T> (cref.h) are its typed forms.
//
// Thread-safety summary: a reference is a plain value, read and written under the lock of the
// space that holds its owner; a dereference binds in the PSpace current on the thread.

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/residency/pref_visitor.h"

namespace norv {

// A persistent reference: the target's OID, and a cached pointer to the target in memory.
//
// Three words, a plain value (copying copies all three). Null when both the OID and the
// pointer are null. A reference set from an in-memory object learns the OID lazily: `oid` stays
// 0 until the object has become persistent and InitOid copies it.
//
// Dereferencing (Get, TryGet, GetInMemory, AsyncGet, GetNotNull) returns the cached pointer when
// there is one; otherwise it binds the OID in the thread's current PSpace and caches the result.
// Every dereference marks the object touched, so the evictor keeps it at the next collection. The
// collector may clear the cached pointer of a reference to a persistent object (eviction); the
// next dereference then binds the OID again.
//
// Thread-safety: a reference is read and written under the lock of the space that holds its
// owner (the cache is changed by const dereferences and by the collector).
class NORV_API prefbase {
 public:
  prefbase() = default;

  explicit operator bool() const { return !oid_.IsNull() || static_cast<bool>(ptr_); }

  // Setting.
  void Set(ptr<IPersistable> p) {
    oid_ = OID();
    ptr_ = p;
  }
  // Set from any object. Throws ObjectNotPersistableException for a non-null object without
  // IPersistable (the reference is then unchanged).
  void Set2(ptr<IObject> p);
  void SetOid(OID oid) {
    oid_ = oid;
    ptr_ = nullptr;
  }
  void ClearPtrOnly() { ptr_ = nullptr; }
  void ClearOidOnly() { oid_ = OID(); }
  void Clear() {
    oid_ = OID();
    ptr_ = nullptr;
  }

  // Reading without binding.
  // Copies the bound object's OID into `oid` while `oid` is 0 (it may still be 0).
  void InitOid() const;
  OID GetOid() const {
    InitOid();
    return oid_;
  }
  ptr<IPersistable> GetBoundPtr() const { return ptr_; }
  // The bound object when it is transient (no OID); null otherwise. Records the OID of a bound
  // persistent object.
  ptr<IPersistable> GetTransient() const;

  // Dereferencing in the thread's current PSpace; a reference without OID and pointer gives
  // null. Binding needs a current PSpace (NorvSystemException otherwise). A failed dereference
  // leaves the reference unchanged.
  // Throws DerefDanglingOidException when the OID names no object or a permanently deleted one.
  ptr<IPersistable> Get() const;
  // Null when the object is absent.
  ptr<IPersistable> TryGet() const;
  // Null unless the object is resident; never loads.
  ptr<IPersistable> GetInMemory() const;
  // Null until the object is resident: starts an asynchronous load of a non-resident OID
  // (PSpace::AsyncBind), on which the running computation then depends; a later call returns
  // the object once it is installed.
  ptr<IPersistable> AsyncGet() const;
  // As Get; throws DerefNullPrefException for a null result.
  ptr<IPersistable> GetNotNull() const;

  // Interface casts of the results: `Cast` of Get, TryGet, GetInMemory, GetBoundPtr, and
  // CastNonNull of GetNotNull.
  AnyInterface qiGet(const ReflectedInterface& iface) const { return Cast(Get(), iface); }
  AnyInterface qiTryGet(const ReflectedInterface& iface) const { return Cast(TryGet(), iface); }
  AnyInterface qiGetInMemory(const ReflectedInterface& iface) const {
    return Cast(GetInMemory(), iface);
  }
  AnyInterface qiAsyncGet(const ReflectedInterface& iface) const { return Cast(AsyncGet(), iface); }
  AnyInterface qiGetBoundPtr(const ReflectedInterface& iface) const {
    return Cast(GetBoundPtr(), iface);
  }
  AnyInterface qiGetNotNull(const ReflectedInterface& iface) const {
    return CastNonNull(GetNotNull(), iface);
  }
  // Null for null; otherwise the object's table for `iface`, and TypeMismatchException when the
  // object lacks it.
  static AnyInterface Cast(ptr<IPersistable> p, const ReflectedInterface& iface);
  // As Cast, for a pointer known not to be null.
  static AnyInterface CastNonNull(ptr<IPersistable> p, const ReflectedInterface& iface);

  // The stored form: the OID in the compressed OID encoding (0 for a null reference and for a
  // transient target). The flag has no effect on the bytes. Deserialise clears the pointer.
  void Serialise(Archive& ar, bool flag = false) const;
  void Deserialise(InputArchive& ar, bool flag = false);

  // For the collector: a transient target as an ordinary reference (kept alive), a persistent
  // one through VisitPersistentRef (which may evict it and clear the cached pointer).
  void VisitObjects(IObjectVisitor& visitor) const;

  // "(h,l)" then ":" and the pointer when bound; for OID 0 the pointer, or "null".
  void WriteToStream(xostream& os) const;

  // Both OIDs non-zero: same OID; both 0: same object word; otherwise unequal.
  friend NORV_API bool operator==(const prefbase& a, const prefbase& b);
  friend bool operator!=(const prefbase& a, const prefbase& b) { return !(a == b); }
  // By OID as an unsigned 64-bit value: the order of references used as keys.
  friend NORV_API bool operator<(const prefbase& a, const prefbase& b);
  // A bound reference: same object; null equals only null; otherwise same OID.
  friend NORV_API bool operator==(const prefbase& a, ptr<IObject> p);

 private:
  mutable OID oid_;
  mutable ptr<IPersistable> ptr_;
};

namespace detail {
// Throws NorvSystemException "cref<expected>: the referenced object is of class <found>".
[[noreturn]] NORV_API void ThrowWrongClass(const ReflectedClass& found, const char* expected);
}  // namespace detail

NORV_API Archive& operator<<(Archive& ar, const prefbase& r);
NORV_API InputArchive& operator>>(InputArchive& ar, prefbase& r);
NORV_API xostream& operator<<(xostream& os, const prefbase& r);
inline IObjectVisitor& operator<<(IObjectVisitor& v, const prefbase& r) {
  r.VisitObjects(v);
  return v;
}

// The runtime's reference hooks: print ("nul" for null, else WriteToStream, a space and the
// object's PrintInstance; binds the reference), serialise and deserialise one reference.
NORV_API void PrintPref(xostream& os, const prefbase* r);
NORV_API void SerialisePref(Archive& ar, const prefbase* r);
NORV_API void DeserialisePref(InputArchive& ar, prefbase* r);

// Comparisons of the referenced values (both references bound with Get): null equals null and
// is less than non-null; two objects compare with the TypeOps of their reflected class (equal
// only when of the same class). A class without TypeOps compares by identity (equal when it is
// the same object; less by OID). The NonNull forms bind with GetNotNull.
NORV_API bool IsEqualPrefdValues(const prefbase& a, const prefbase& b);
NORV_API bool IsEqualNonNullPrefdValues(const prefbase& a, const prefbase& b);
NORV_API bool IsLessPrefdValues(const prefbase& a, const prefbase& b);
NORV_API bool IsLessNonNullPrefdValues(const prefbase& a, const prefbase& b);
// Same length, and IsEqualNonNullPrefdValues element by element.
template <class Vector>
bool IsEqualMVectors(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return false;
  for (decltype(a.size()) i = 0; i < a.size(); ++i) {
    if (!IsEqualNonNullPrefdValues(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace norv
