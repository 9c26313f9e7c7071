#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "zoObject/iobject.h"
#include "zoObject/reflected_invoker.h"
#include "zoObject/reflection_byte_code.h"
#include "zoObject/reflection_target.h"
#include "zoUtils/exception.h"
#include "zoUtils/export.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

struct RecordSchema;
struct TypeOps;
class XTarget;

// A name that the registry does not know. Writes "Unknown reflected <kind> : <name>".
class NORV_API UnknownReflectedNameException : public IException {
 public:
  UnknownReflectedNameException(xstring kind, xstring name)
      : kind_(std::move(kind)), name_(std::move(name)) {}
  ~UnknownReflectedNameException() override;
  void Write(xostream& os) const override;
  const xstring& GetKind() const { return kind_; }
  const xstring& GetName() const { return name_; }

 private:
  xstring kind_;
  xstring name_;
};

// FindReflectedClass of an unknown name: "Unknown reflected class : " name.
class NORV_API UnknownReflectedClassException : public UnknownReflectedNameException {
 public:
  explicit UnknownReflectedClassException(xstring name)
      : UnknownReflectedNameException("class", std::move(name)) {}
  ~UnknownReflectedClassException() override;
};

// A name registered twice for different items.
class NORV_API DuplicateReflectedNameException : public NorvSystemException {
 public:
  using NorvSystemException::NorvSystemException;
  ~DuplicateReflectedNameException() override;
};

// A data member of a reflected class: PrintInstance shows it through `print` when given (the
// declared fields of declared_fields.h), otherwise through the TypeOps that FindTypeOps gives
// for `type`.
struct ReflectedField {
  xstring name;
  std::size_t offset = 0;  // from the object word
  ReflectionByteCodeValue type;
  void (*print)(xostream& os, const void* field) = nullptr;
};

// A reflected interface: its full name ("norv::IPersistable") and the interface it extends.
// Registered once, immutable afterwards, shared by any thread.
class NORV_API ReflectedInterface {
 public:
  ReflectedInterface(xstring name, const ReflectedInterface* base);
  const xstring& GetName() const { return name_; }
  // The interface whose table this one's table begins with, or null.
  const ReflectedInterface* GetBase() const { return base_; }

 private:
  const xstring name_;
  const ReflectedInterface* const base_;
};

// What a class gives the registry when it registers (the class mixin fills it in).
struct ReflectedClassInfo {
  xstring name;     // full name, e.g. "app::Invoice"; unique in the registry
  size_t size = 0;  // sizeof the class
  // A new default-constructed instance, not yet registered with any space; null when the class
  // cannot be created by name.
  ptr<IObject> (*createInstance)() = nullptr;
  const IObject::Table* objectTable = nullptr;
  // Every interface the class implements with its table (IObject's included).
  xvector<std::pair<const ReflectedInterface*, const void*>> interfaces;
  // Operations on values of the class (copy, compare, serialise, ...), null when it has none.
  const TypeOps* typeOps = nullptr;
  xvector<ReflectedField> fields;
  xvector<ReflectedMethod> methods;
  // The stored schema of the class's records when they are declared-fields records
  // (declared_fields.h: the class declares its fields and leaves Serialise to the mixin);
  // null otherwise. A store keeps it, so that its records can be read without the class.
  std::shared_ptr<const RecordSchema> recordSchema;
};

// A registered class. Immutable once registered; shared by any thread.
class NORV_API ReflectedClass {
 public:
  explicit ReflectedClass(ReflectedClassInfo info);
  const xstring& GetName() const { return info_.name; }
  size_t GetSize() const { return info_.size; }
  bool CanCreateInstance() const { return info_.createInstance != nullptr; }
  // A new default-constructed instance (not registered with a space). Throws
  // NorvSystemException when the class cannot be created by name.
  ptr<IObject> CreateInstance() const;
  // The class's table for `iface`, or null. Interfaces match by identity or by a base of a
  // listed interface.
  const void* FindInterfaceTable(const ReflectedInterface& iface) const;
  const TypeOps* GetTypeOps() const { return info_.typeOps; }
  const ReflectedClassInfo& GetInfo() const { return info_; }
  // The field or method of that name, or null.
  const ReflectedField* FindField(const xstring& name) const;
  const ReflectedMethod* FindMethod(const xstring& name) const;
  // Calls the method `name` on `self` (the object word). Throws ReflectedInvokeException for an
  // unknown name, a method without invoker, or arguments that do not match.
  std::any InvokeMethod(void* self, const xstring& name, const ReflectedArgs& args) const;

 private:
  const ReflectedClassInfo info_;
};

// Registers a class against a target. Throws NorvSystemException (DuplicateReflectedNameException)
// when the name is already taken by another class. Registering the same class again (same name
// and the same object table or size) returns the class already registered and adds `target` to
// its targets. The class is found until all its targets are unregistered; the reference stays
// valid for the life of the process.
NORV_API const ReflectedClass& RegisterReflectedClass(XTarget& target, ReflectedClassInfo info);

// The class registered under `name`. Throws UnknownReflectedClassException ("Unknown reflected
// class : " name) when there is none.
NORV_API const ReflectedClass& FindReflectedClass(const xstring& name);
// As FindReflectedClass, null when there is none.
NORV_API const ReflectedClass* TryFindReflectedClass(const xstring& name);

}  // namespace norv
