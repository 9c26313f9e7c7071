#include "zoObject/object_mixin.h"

#include <mutex>

#include "zoUtils/norv_system_exception.h"

namespace norv {

XTarget& CreateDefaultObjectTarget();  // object_target.cc

namespace {
// Serialises first-use registrations, so that two threads registering one class agree.
std::mutex gRegistrationMu;
XTarget* gDefaultTarget = nullptr;  // guarded by gRegistrationMu
}  // namespace

XTarget* SetDefaultObjectTarget(XTarget* target) {
  std::lock_guard<std::mutex> lk(gRegistrationMu);
  XTarget* previous = gDefaultTarget;
  gDefaultTarget = target;
  return previous;
}

namespace detail {

const ReflectedClass& RegisterObjectClass(XTarget* target, ReflectedClassInfo info) {
  std::lock_guard<std::mutex> lk(gRegistrationMu);
  if (const ReflectedClass* found = TryFindReflectedClass(info.name)) {
    // The same class seen from another shared object has its own copy of the tables (hidden
    // visibility), so identity is the name and the size.
    if (found->GetInfo().objectTable == info.objectTable || found->GetSize() == info.size) {
      return *found;
    }
    throw NorvSystemException("Reflected class name " + info.name +
                              " is already taken by another class");
  }
  if (target == nullptr) {
    if (gDefaultTarget == nullptr) gDefaultTarget = &CreateDefaultObjectTarget();
    target = gDefaultTarget;
  }
  return RegisterReflectedClass(*target, std::move(info));
}

void ThrowInterfaceNotSupported(const ReflectedClass& cls, const ReflectedInterface& iface) {
  throw NorvSystemException("Class " + cls.GetName() + " doesn't support interface " +
                            iface.GetName());
}

}  // namespace detail
}  // namespace norv
