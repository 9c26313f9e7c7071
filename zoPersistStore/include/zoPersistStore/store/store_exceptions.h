#pragma once
// Exceptions of the store core. Each writes its message through Write (and what()).

#include <cstdint>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoPersistStore/store/damaged_record_exception.h"

namespace norv {

// A class id that the store's class-id map does not hold ("Bad CID : <cid>").
class NORV_API BadCidException : public IException {
 public:
  explicit BadCidException(std::int64_t cid) : cid_(cid) {}
  ~BadCidException() override;
  void Write(xostream& os) const override;
  std::int64_t GetCid() const { return cid_; }

 private:
  std::int64_t cid_;
};

// Two stored classes with one name after class-name translation ("Repeated class name <name>").
class NORV_API RepeatedClassNameInCidMapException : public IException {
 public:
  explicit RepeatedClassNameInCidMapException(xstring name) : name_(std::move(name)) {}
  ~RepeatedClassNameInCidMapException() override;
  void Write(xostream& os) const override;
  const xstring& GetName() const { return name_; }

 private:
  xstring name_;
};

// A type-ops id that the store's type-ops map does not hold ("Bad TypeOpsId : <id>").
class NORV_API BadTypeOpsIdException : public IException {
 public:
  explicit BadTypeOpsIdException(std::int64_t id) : id_(id) {}
  ~BadTypeOpsIdException() override;
  void Write(xostream& os) const override;
  std::int64_t GetId() const { return id_; }

 private:
  std::int64_t id_;
};

// A stored type description for which no TypeOps is registered in this program
// ("TypeOps not found for <description>").
class NORV_API TypeOpsNotFoundException : public IException {
 public:
  explicit TypeOpsNotFoundException(ReflectionByteCodeValue description)
      : description_(std::move(description)) {}
  ~TypeOpsNotFoundException() override;
  void Write(xostream& os) const override;
  const ReflectionByteCodeValue& GetDescription() const { return description_; }

 private:
  ReflectionByteCodeValue description_;
};

// An object of a class that lacks an interface it must have ("Type mismatch during
// deserialisation : class <class> doesn't support interface <interface>").
class NORV_API TypeMismatchException : public IException {
 public:
  TypeMismatchException(const ReflectedClass* rc, const ReflectedInterface* iface)
      : class_(rc), interface_(iface) {}
  ~TypeMismatchException() override;
  void Write(xostream& os) const override;
  const ReflectedClass* GetClass() const { return class_; }
  const ReflectedInterface* GetInterface() const { return interface_; }

 private:
  const ReflectedClass* class_;
  const ReflectedInterface* interface_;
};

// An OID that names no object ("Dereferenced dangling OID = (high,low)").
class NORV_API DerefDanglingOidException : public IException {
 public:
  explicit DerefDanglingOidException(OID oid) : oid_(oid) {}
  ~DerefDanglingOidException() override;
  void Write(xostream& os) const override;
  OID GetOid() const { return oid_; }

 private:
  OID oid_;
};

// A stored object record that does not decode to exactly its length, or whose class cannot be
// created by name; the text names the OID, class, class id, record size and the bytes read,
// and so do the details (record "object").
class NORV_API DeserialisePersistentObjectException : public DamagedRecordException {
 public:
  DeserialisePersistentObjectException(xstring text, OID oid)
      : DamagedRecordException(std::move(text), DamagedRecordDetails{oid, "object", {}, 0, -1}) {}
  ~DeserialisePersistentObjectException() override;
  OID GetOid() const { return GetRecordOid(); }
};

// A PSpace open request that its mode refuses: OM_CREATE_NEW of an existing name, or
// OM_OPEN_EXISTING / OM_DELETE_EXISTING of an absent one ("Could not create new PSpace "<name>",
// a PSpace with that name already exists", ...). Any other mode writes no text.
class NORV_API OpenPSpaceException : public IException {
 public:
  OpenPSpaceException(EOpenMode mode, xstring name) : mode_(mode), name_(std::move(name)) {}
  ~OpenPSpaceException() override;
  void Write(xostream& os) const override;
  EOpenMode GetMode() const { return mode_; }
  const xstring& GetName() const { return name_; }

 private:
  EOpenMode mode_;
  xstring name_;
};

// Making an object persistent that already has an OID ("Object of class <class> is already
// persistent with oid=<oid>; PSpace "<name>" cannot give it a second OID"). The object keeps its
// OID and its table entry.
class NORV_API ObjectAlreadyPersistentException : public ExceptionBase {
 public:
  ObjectAlreadyPersistentException(xstring text, OID oid)
      : ExceptionBase(std::move(text)), oid_(oid) {}
  ~ObjectAlreadyPersistentException() override;
  OID GetOid() const { return oid_; }

 private:
  OID oid_;
};

// Making an object persistent in one PSpace that lies in another PSpace's space, for example by
// assigning it into a reference of one of this PSpace's objects ("Object of class <class> lies in
// the space of PSpace "<other>" and cannot be made persistent in PSpace "<this>""). The other
// space's collector would free it while this PSpace still held it. The object stays transient.
class NORV_API ObjectOfAnotherPSpaceException : public ExceptionBase {
 public:
  ObjectOfAnotherPSpaceException(xstring text, xstring objectPSpace, xstring targetPSpace)
      : ExceptionBase(std::move(text)),
        objectPSpace_(std::move(objectPSpace)),
        targetPSpace_(std::move(targetPSpace)) {}
  ~ObjectOfAnotherPSpaceException() override;
  const xstring& GetObjectPSpace() const { return objectPSpace_; }
  const xstring& GetTargetPSpace() const { return targetPSpace_; }

 private:
  xstring objectPSpace_;
  xstring targetPSpace_;
};

// GetNotNull on a null persistent reference ("Attempt to dereference null pref<T>").
class NORV_API DerefNullPrefException : public IException {
 public:
  ~DerefNullPrefException() override;
  void Write(xostream& os) const override;
};

// A persistent reference set from an object without IPersistable ("Attempt to initialise
// pref<T> to object that doesn't implement IPersistable").
class NORV_API ObjectNotPersistableException : public IException {
 public:
  ~ObjectNotPersistableException() override;
  void Write(xostream& os) const override;
};

}  // namespace norv
