#pragma once
// One element type of a persistent structure as its type-ops id in the store of the thread's
// current PSpace, with the operations cached on first use.

#include <cstdint>

#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

using TypeOpsId = std::int64_t;

// Two words: the id (0 while unset) and the operations, null until first looked up. Copying
// copies both. Setting needs a current PSpace that belongs to a store.
// Thread-safety: that of the object holding it; two threads resolving one TypeInfo store the
// same pointer.
class NORV_API TypeInfo {
 public:
  TypeInfo() = default;
  explicit TypeInfo(TypeOpsId id) : id_(id) {}

  // Stores `id` and forgets the cached operations.
  void Set(std::int64_t id) {
    id_ = id;
    typeOps_ = nullptr;
  }
  // The id of `description` in the thread's store (added to its type-ops map when new), with
  // the operations FindTypeOps gives for it. Throws TypeOpsNotFoundException when there are
  // none, NorvSystemException without a current store.
  void Set(const ReflectionByteCodeValue& description);

  TypeOpsId GetTypeOpsId() const { return id_; }
  // The operations of the id in the thread's store, looked up on first use (throws what
  // GetPersistStoreTypeOps throws).
  const TypeOps* GetTypeOps() const;
  // The stored description of the id in the thread's store; valid for the store's life.
  // Throws NorvSystemException without a current store, BadTypeOpsIdException for an id the
  // store does not hold.
  const ReflectionByteCodeValue& GetReflectionByteCodeValue() const;

 private:
  TypeOpsId id_ = 0;
  mutable const TypeOps* typeOps_ = nullptr;
};

}  // namespace norv
