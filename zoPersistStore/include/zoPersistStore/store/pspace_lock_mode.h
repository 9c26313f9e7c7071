#pragma once
// PSpaceLockMode: a PSpace named by a store transaction and the mode in which the caller holds
// its space lock. A plain value.

#include "zoObject/cspace_lock.h"

namespace norv {

class PSpace;

// A PSpace named by a store transaction, with the mode in which the caller holds its lock
// (CSLM_WRITE marks a writing transaction).
struct PSpaceLockMode {
  PSpace* pspace = nullptr;
  ECSpaceLockMode mode = CSLM_READ;
};

}  // namespace norv
