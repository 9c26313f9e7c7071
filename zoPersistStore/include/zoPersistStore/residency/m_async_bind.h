#pragma once
// The answer of an asynchronous bind (PSpace::AsyncBind2): MAsyncBind with its
// EAsyncBindResult. Plain values.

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

}  // namespace norv
