/*
 * Holds a persistent reference as a cached pointer `ptr_` and an OID `oid_`, either of which may
 * be null, and resolves it on demand. Dereferencing binds the OID through the resident table of
 * the thread's current PSpace, caches the object in `ptr_` and marks it touched. InitOid fills
 * `oid_` lazily from the object's persistent state, so a reference to an object without an OID
 * stays transient. Serialisation stores only the OID, and deserialisation drops the cached
 * pointer. Comparison, printing and visiting call InitOid first, so they see the OID the object
 * carries now.
 */
#include "zoPersistStore/residency/prefbase.h"

#include "identity/oid_serialisation.h"
#include "residency/rot.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

// The resident table of the current PSpace of the thread.
ROT& CurrentRot() {
  PSpace* ps = GetThreadPSpace();
  if (ps == nullptr) {
    throw NorvSystemException(
        "Dereferencing a persistent reference needs a current PSpace on this thread "
        "(DeclareThreadPSpace)");
  }
  return RotOf(*ps);
}

// A null value in the object's persistent state gives the null OID.
OID OidOf(ptr<IPersistable> p) {
  return OID::FromValue(p.table()->GetPersistObjState(p.object()).oid);
}

}  // namespace

void IPrefVisitor::VisitParentPref(const prefbase&) {}

IPrefVisitor& operator<<(IPrefVisitor& visitor, const prefbase& ref) {
  visitor.VisitPref(ref);
  return visitor;
}

void prefbase::Set2(ptr<IObject> p) {
  if (!p) {
    Clear();
    return;
  }
  const ptr<IPersistable> q = qicast<IPersistable>(p);
  if (!q) throw ObjectNotPersistableException();
  Set(q);
}

void prefbase::InitOid() const {
  // This repeats on every call while the object has no OID, so an OID given to the object after
  // Set is picked up by the next call.
  if (oid_.IsNull() && ptr_) oid_ = OidOf(ptr_);
}

ptr<IPersistable> prefbase::GetTransient() const {
  if (!ptr_) return nullptr;
  InitOid();
  // Once the object carries an OID it is persistent, so null is returned; only an object without
  // one comes back.
  return oid_.IsNull() ? ptr_ : nullptr;
}

ptr<IPersistable> prefbase::Get() const {
  if (ptr_) {
    SetTouched(ptr_);
    return ptr_;
  }
  if (oid_.IsNull()) return nullptr;
  // A null result means the OID names no live object, which Get treats as dangling; TryGet below
  // returns null for the same case instead.
  ptr_ = CurrentRot().FindOrLoadLiveObject(oid_);
  if (!ptr_) throw DerefDanglingOidException(oid_);
  SetTouched(ptr_);
  return ptr_;
}

ptr<IPersistable> prefbase::TryGet() const {
  if (ptr_) {
    SetTouched(ptr_);
    return ptr_;
  }
  if (oid_.IsNull()) return nullptr;
  ptr_ = CurrentRot().FindOrLoadLiveObject(oid_);
  if (ptr_) SetTouched(ptr_);
  return ptr_;
}

ptr<IPersistable> prefbase::GetInMemory() const {
  if (ptr_) {
    SetTouched(ptr_);
    return ptr_;
  }
  if (oid_.IsNull()) return nullptr;
  // Nothing is loaded, so a non-resident target yields null and `ptr_` stays null, leaving a later
  // Get free to load it.
  ptr_ = CurrentRot().FindLiveResidentObject(oid_);
  if (ptr_) SetTouched(ptr_);
  return ptr_;
}

ptr<IPersistable> prefbase::AsyncGet() const {
  if (ptr_) {
    SetTouched(ptr_);
    return ptr_;
  }
  if (oid_.IsNull()) return nullptr;
  ptr_ = CurrentRot().AsyncBind(oid_);
  if (ptr_) SetTouched(ptr_);
  return ptr_;
}

ptr<IPersistable> prefbase::GetNotNull() const {
  ptr<IPersistable> p = Get();
  // Get returns null only when both the pointer and the OID are null.
  if (!p) throw DerefNullPrefException();
  return p;
}

AnyInterface prefbase::Cast(ptr<IPersistable> p, const ReflectedInterface& iface) {
  if (!p) return AnyInterface{};
  return CastNonNull(p, iface);
}

AnyInterface prefbase::CastNonNull(ptr<IPersistable> p, const ReflectedInterface& iface) {
  // Null here means the object's class does not implement `iface`.
  const void* table = p.table()->QueryInterface(p.object(), iface);
  if (table == nullptr) {
    throw TypeMismatchException(&p.table()->GetReflectedClass(p.object()), &iface);
  }
  return AnyInterface{p.object(), table};
}

void prefbase::Serialise(Archive& ar, bool) const {
  InitOid();
  SerialiseOid(ar, oid_);
}

void prefbase::Deserialise(InputArchive& ar, bool) {
  OID oid;
  DeserialiseOid(ar, oid);
  // The old pointer is cleared so that the next dereference binds the new OID instead of returning
  // a stale object.
  ptr_ = nullptr;
  oid_ = oid;
}

void prefbase::VisitObjects(IObjectVisitor& visitor) const {
  InitOid();
  // A target without an OID is an ordinary object; one with an OID is reported as a persistent
  // reference, possibly with a null pointer when unbound.
  if (oid_.IsNull()) {
    if (ptr_) visitor.VisitObject(ptr_);
  } else {
    visitor.VisitPersistentRef(ptr_);
  }
}

void prefbase::WriteToStream(xostream& os) const {
  InitOid();
  // Forms written: "oid:address" when bound, the OID alone when unbound, the address for a
  // transient target, or "null".
  if (!oid_.IsNull()) {
    os << oid_;
    if (ptr_) os << ":" << ptr_.object();
  } else if (ptr_) {
    os << ptr_.object();
  } else {
    os << "null";
  }
}

bool operator==(const prefbase& a, const prefbase& b) {
  a.InitOid();
  b.InitOid();
  // A reference with an OID never equals a transient one; two null references are equal, since
  // both addresses are null.
  if (!a.oid_.IsNull() && !b.oid_.IsNull()) return a.oid_ == b.oid_;
  if (a.oid_.IsNull() && b.oid_.IsNull()) return a.ptr_.object() == b.ptr_.object();
  return false;
}

bool operator<(const prefbase& a, const prefbase& b) {
  a.InitOid();
  b.InitOid();
  // All transient references have the null OID, so none is less than another.
  return a.oid_ < b.oid_;
}

bool operator==(const prefbase& a, ptr<IObject> p) {
  // When `a` is unbound, `p` is compared by the OID it carries, without binding `a`.
  if (a.ptr_) return a.ptr_.object() == p.object();
  if (!p) return !a;
  if (!a) return false;
  const ptr<IPersistable> q = qicast<IPersistable>(p);
  return q && OidOf(q) == a.oid_;
}

namespace detail {
void ThrowWrongClass(const ReflectedClass& found, const char* expected) {
  xstring text = "cref<";
  text += expected;
  text += ">: the referenced object is of class ";
  text += found.GetName();
  throw NorvSystemException(text);
}
}  // namespace detail

Archive& operator<<(Archive& ar, const prefbase& r) {
  r.Serialise(ar, false);
  return ar;
}

InputArchive& operator>>(InputArchive& ar, prefbase& r) {
  DeserialisePref(ar, &r);
  return ar;
}

xostream& operator<<(xostream& os, const prefbase& r) {
  r.WriteToStream(os);
  return os;
}

void PrintPref(xostream& os, const prefbase* r) {
  // Get may load the target and throws for a dangling OID.
  const ptr<IPersistable> p = r->Get();
  if (!p) {
    os << "nul";
    return;
  }
  r->WriteToStream(os);
  os << " ";
  PrintInstance(os, p);
}

void SerialisePref(Archive& ar, const prefbase* r) { r->Serialise(ar, false); }

void DeserialisePref(InputArchive& ar, prefbase* r) { r->Deserialise(ar, false); }

namespace {

const ReflectedClass& ClassOf(ptr<IPersistable> p) {
  return p.table()->GetReflectedClass(p.object());
}

bool EqualValues(ptr<IPersistable> a, ptr<IPersistable> b) {
  // Two nulls are equal; a null and a non-null are not.
  if (!a || !b) return !a && !b;
  const ReflectedClass& rc = ClassOf(a);
  if (&rc != &ClassOf(b)) return false;
  const TypeOps* ops = rc.GetTypeOps();
  // Without a class-level Equal, equality falls back to object identity.
  if (ops == nullptr || ops->Equal == nullptr) return a.object() == b.object();
  return ops->Equal(a.object(), b.object());
}

bool LessValues(ptr<IPersistable> a, ptr<IPersistable> b) {
  // Null sorts before any non-null; two nulls are not less than each other.
  if (!b) return false;
  if (!a) return true;
  const TypeOps* ops = ClassOf(a).GetTypeOps();
  if (ops == nullptr || ops->Less == nullptr || &ClassOf(a) != &ClassOf(b)) {
    return OidOf(a) < OidOf(b);
  }
  return ops->Less(a.object(), b.object());
}

}  // namespace

bool IsEqualPrefdValues(const prefbase& a, const prefbase& b) {
  // Both references are dereferenced, which may load objects or throw for a dangling OID.
  return EqualValues(a.Get(), b.Get());
}

bool IsEqualNonNullPrefdValues(const prefbase& a, const prefbase& b) {
  return EqualValues(a.GetNotNull(), b.GetNotNull());
}

bool IsLessPrefdValues(const prefbase& a, const prefbase& b) {
  return LessValues(a.Get(), b.Get());
}

bool IsLessNonNullPrefdValues(const prefbase& a, const prefbase& b) {
  return LessValues(a.GetNotNull(), b.GetNotNull());
}

}  // namespace norv
