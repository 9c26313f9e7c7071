#include "zoObject/object_mixin.h"

#include <mutex>

#include "zoObject/reflection_target.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {
// Serialises first-use registrations, so that two threads registering one class agree.
std::mutex gRegistrationMu;
XTarget* gDefaultTarget = nullptr;  // guarded by gRegistrationMu
}  // namespace

InterfaceNotSupportedException::~InterfaceNotSupportedException() = default;

XTarget* SetDefaultObjectTarget(XTarget* target) {
  std::lock_guard<std::mutex> lk(gRegistrationMu);
  XTarget* previous = gDefaultTarget;
  gDefaultTarget = target;
  return previous;
}

namespace detail {

const ReflectedClass& RegisterObjectClass(XTarget* target, ReflectedClassInfo info) {
  std::lock_guard<std::mutex> lk(gRegistrationMu);
  if (target == nullptr) {
    // First use: a class registered already (explicitly, or seen from another shared object
    // with its own copy of the tables) is taken as it is, when it is the same class.
    if (const ReflectedClass* found = TryFindReflectedClass(info.name)) {
      if (found->GetInfo().objectTable == info.objectTable || found->GetSize() == info.size) {
        return *found;
      }
    }
    if (gDefaultTarget == nullptr) gDefaultTarget = RegisterTarget(dsTarget{"Norv/Application"});
    target = gDefaultTarget;
  }
  // Registering the same class again returns it; another class of the same name throws.
  return RegisterReflectedClass(*target, std::move(info));
}

void ThrowInterfaceNotSupported(const ReflectedClass& cls, const ReflectedInterface& iface) {
  throw InterfaceNotSupportedException("Class " + cls.GetName() + " doesn't support interface " +
                                       iface.GetName());
}

}  // namespace detail
}  // namespace norv
