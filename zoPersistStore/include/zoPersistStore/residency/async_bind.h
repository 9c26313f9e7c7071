#pragma once
// Asynchronous binds (PSpace::AsyncBind2): the answer MAsyncBind with its EAsyncBindResult
// (plain values), and IAsyncBindRequestHandler, what a PSpace asks for objects its store does
// not hold (PSpace::SetAsyncBindRequestHandler; called under the PSpace's space lock).

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// The outcome of an asynchronous bind.
enum EAsyncBindResult : int {
  Bound = 0,         // the object is resident; `po` holds it
  Pending = 1,       // a load is in progress; the running computation depends on its node
  DoesNotExist = 2,  // the store holds no such object (or it is permanently deleted)
  NotHandled = 3,    // a bind request handler did not take the OID
};

// An asynchronous bind's answer: `po` is non-null only with Bound. A plain value.
struct NORV_API MAsyncBind {
  EAsyncBindResult result = DoesNotExist;
  ptr<IPersistable> po;

  // Evicts the data-source nodes of both fields (computations that read them run again).
  void EvictDgsNodes() const;
};

// "MAsyncBind(" result as an integer "," the object pointer ")".
NORV_API xostream& operator<<(xostream& os, const MAsyncBind& b);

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
  // Called once after each Pending answer, on the handler that gave it: when the bind's node
  // goes away, or earlier, inside PSpace::SetAsyncBindRequestHandler when this handler is
  // replaced (the request stays pending then; its object may still be given). A handler never
  // hears the end of a request that it did not answer.
  virtual void EndAsyncBindRequest(OID oid) = 0;
};

}  // namespace norv
