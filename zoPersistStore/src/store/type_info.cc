/*
 * TypeInfo ties a type description to its id in the store of the thread's current PSpace and finds
 * its operations. Set and GetReflectionByteCodeValue need such a PSpace and throw
 * NorvSystemException without one; GetTypeOps works from the cached pointer or the stored id.
 */
#include "zoPersistStore/store/type_info.h"

#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {
PersistStore& ThreadStore(const char* what) {
  PersistStore* store = GetThreadPersistStore();
  if (store == nullptr) {
    throw NorvSystemException(std::string("TypeInfo::") + what +
                              ": the thread has no current PSpace of a store");
  }
  return *store;
}
}  // namespace

void TypeInfo::Set(const ReflectionByteCodeValue& description) {
  PersistStore& store = ThreadStore("Set");
  // The operations are looked up before an id is taken, so a description this program cannot
  // handle throws without adding an id to the store.
  const TypeOps* ops = FindTypeOps(description.AsReflectionByteCode());
  if (ops == nullptr) throw TypeOpsNotFoundException(description);
  const std::int64_t id = store.GetTypeOpsId(description, *ops);
  // Both fields are assigned only after both steps have succeeded, so a throw leaves the previous
  // type in place.
  typeOps_ = ops;
  id_ = id;
}

const TypeOps* TypeInfo::GetTypeOps() const {
  if (typeOps_ == nullptr) typeOps_ = GetPersistStoreTypeOps(id_);
  return typeOps_;
}

const ReflectionByteCodeValue& TypeInfo::GetReflectionByteCodeValue() const {
  return *ThreadStore("GetReflectionByteCodeValue").GetTypeOps(id_).description;
}

}  // namespace norv
