/*
 * Keeps the thread's current PSpace in a thread-local pointer, and finds the PSpace of a space or
 * of an object through pointer slot 0 of that space or object.
 */
#include "zoPersistStore/store/thread_context.h"

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

namespace {
NORV_HOT_TLS thread_local PSpace* tlsPSpace = nullptr;
}  // namespace

PSpace* GetThreadPSpace() { return tlsPSpace; }

void SetThreadPSpace(PSpace* p) { tlsPSpace = p; }

void AbortOnUncaughtException() {
  // Reports an assertion failure only while an exception is unwinding the stack; otherwise it does
  // nothing.
  if (std::uncaught_exceptions() > 0) TraceAssertionError(__FILE__, "false", __LINE__);
}

PSpace* GetPSpaceOfCSpace(CSpace* cs) {
  return cs != nullptr ? static_cast<PSpace*>(GetPtrSlot(cs, 0)) : nullptr;
}

PSpace* GetAssociatedPSpace(ptr<const IObject> po) {
  return static_cast<PSpace*>(GetAssociatedPtrSlot(po, 0));
}

bool ObjectsBelongToDifferentPSpaces(ptr<const IObject> po1, ptr<const IObject> po2) {
  PSpace* a = GetAssociatedPSpace(po1);
  PSpace* b = GetAssociatedPSpace(po2);
  // An object with no PSpace never counts as belonging to a different one, so one null side gives
  // false.
  return a != nullptr && b != nullptr && a != b;
}

}  // namespace norv
