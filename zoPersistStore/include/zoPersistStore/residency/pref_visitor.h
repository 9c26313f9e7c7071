#pragma once
// IPrefVisitor: what an object's VisitPrefs hands each of its persistent references to. Used by
// one thread at a time, under the lock of the visited object's space.

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class prefbase;

// Visits the persistent references of an object (IPersistable::VisitPrefs). A reference to the
// object's parent (in structures that keep one) goes to VisitParentPref, which walks that
// follow ownership ignore. Implementations are used by one thread at a time, under the lock of
// the visited object's space.
class NORV_API IPrefVisitor {
 public:
  virtual void VisitPref(const prefbase& ref) = 0;
  virtual void VisitParentPref(const prefbase& ref);

 protected:
  ~IPrefVisitor() = default;
};

// Hands `ref` to VisitPref.
NORV_API IPrefVisitor& operator<<(IPrefVisitor& visitor, const prefbase& ref);

}  // namespace norv
