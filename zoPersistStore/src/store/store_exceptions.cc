/*
 * Defines the out-of-line destructors and the message writers of the store's exception classes:
 * each Write puts one line of text for its exception into the given stream, built only from the
 * fields that exception holds. DamagedRecordException also merges details supplied by an outer
 * reader into its own, keeping whatever an inner reader already recorded.
 */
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

DamagedRecordException::~DamagedRecordException() = default;

// Each field is taken from `outer` only while it is still unset: a null OID, an empty record or
// class name, a cid of 0, or a negative size. So an inner size of -1 with an outer size of 64
// becomes 64, while an inner size of 12 stays 12.
void DamagedRecordException::AddMissingDetails(const DamagedRecordDetails& outer) {
  if (details_.oid.IsNull()) details_.oid = outer.oid;
  if (details_.record.empty()) details_.record = outer.record;
  if (details_.className.empty()) details_.className = outer.className;
  if (details_.cid == 0) details_.cid = outer.cid;
  if (details_.size < 0) details_.size = outer.size;
}

DeserialisePersistentObjectException::~DeserialisePersistentObjectException() = default;

OpenPSpaceException::~OpenPSpaceException() = default;

void OpenPSpaceException::Write(xostream& os) const {
  // The message depends on the open mode alone; the name is the only other field used.
  switch (mode_) {
    case OM_CREATE_NEW:
      os << "Could not create new PSpace \"" << name_
         << "\", a PSpace with that name already exists";
      break;
    case OM_OPEN_EXISTING:
      os << "Could not open existing PSpace \"" << name_
         << "\", a PSpace with that name does not exist";
      break;
    case OM_DELETE_EXISTING:
      os << "Could not delete existing PSpace \"" << name_
         << "\", a PSpace with that name does not exist";
      break;
    // Any other mode writes nothing, leaving the message empty.
    default:
      break;
  }
}

ObjectAlreadyPersistentException::~ObjectAlreadyPersistentException() = default;

ObjectOfAnotherPSpaceException::~ObjectOfAnotherPSpaceException() = default;

DerefNullPrefException::~DerefNullPrefException() = default;

void DerefNullPrefException::Write(xostream& os) const {
  os << "Attempt to dereference null pref<T>";
}

ObjectNotPersistableException::~ObjectNotPersistableException() = default;

void ObjectNotPersistableException::Write(xostream& os) const {
  os << "Attempt to initialise pref<T> to object that doesn't implement IPersistable";
}

}  // namespace norv
