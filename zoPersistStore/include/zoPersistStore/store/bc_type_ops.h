#pragma once
// BcTypeOps: a type description stored in a store together with its value operations, as
// PersistStore::GetTypeOps returns it for a type-ops id.

#include "zoObject/type_ops.h"

namespace norv {

// A stored type description with its operations. `description` points into the store's
// type-ops map and stays valid for the store's life.
struct BcTypeOps {
  const ReflectionByteCodeValue* description = nullptr;
  const TypeOps* typeOps = nullptr;
};

}  // namespace norv
