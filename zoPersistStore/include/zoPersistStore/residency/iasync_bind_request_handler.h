#pragma once
// IAsyncBindRequestHandler: what a PSpace asks for objects its store does not hold
// (PSpace::SetAsyncBindRequestHandler). Called under the PSpace's space lock.

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/residency/m_async_bind.h"

namespace norv {

// Supplies objects that the store does not hold, for asynchronous binds of one PSpace
// (PSpace::SetAsyncBindRequestHandler). Both operations run under the PSpace's space lock, on
// the store's update thread or on a binding thread.
class NORV_API IAsyncBindRequestHandler {
 public:
  virtual ~IAsyncBindRequestHandler() = default;
  // Bound with a new object, not registered with any space (the store registers it and installs
  // it under `oid`), Pending when the object
  // will come later through PSpace::MakeObjectPersistWithGivenOID, or anything else when it
  // does not exist.
  virtual MAsyncBind BeginAsyncBindRequest(OID oid) = 0;
  // Called once after a Pending answer, when the bind's node goes away.
  virtual void EndAsyncBindRequest(OID oid) = 0;
};

}  // namespace norv
