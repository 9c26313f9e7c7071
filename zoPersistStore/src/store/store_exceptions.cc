#include "zoPersistStore/store/store_exceptions.h"

namespace norv {

BadCidException::~BadCidException() = default;

void BadCidException::Write(xostream& os) const { os << "Bad CID : " << cid_; }

RepeatedClassNameInCidMapException::~RepeatedClassNameInCidMapException() = default;

void RepeatedClassNameInCidMapException::Write(xostream& os) const {
  os << "Repeated class name " << name_;
}

BadTypeOpsIdException::~BadTypeOpsIdException() = default;

void BadTypeOpsIdException::Write(xostream& os) const { os << "Bad TypeOpsId : " << id_; }

TypeOpsNotFoundException::~TypeOpsNotFoundException() = default;

void TypeOpsNotFoundException::Write(xostream& os) const {
  os << "TypeOps not found for " << description_;
}

TypeMismatchException::~TypeMismatchException() = default;

void TypeMismatchException::Write(xostream& os) const {
  os << "Type mismatch during deserialisation : class "
     << (class_ != nullptr ? class_->GetName() : xstring("<none>")) << " doesn't support interface "
     << (interface_ != nullptr ? interface_->GetName() : xstring("<none>"));
}

DerefDanglingOidException::~DerefDanglingOidException() = default;

void DerefDanglingOidException::Write(xostream& os) const {
  os << "Dereferenced dangling OID = " << oid_;
}

DeserialisePersistentObjectException::~DeserialisePersistentObjectException() = default;

}  // namespace norv
