/*
 * Registers, under the target named "Norv/zoObject", this library's reflection data: the methods
 * of IObject and IPersistable, the lock-mode enum, the space functions callable by name, and the
 * type ops of each built-in tag. Register_Project_zoObject runs its steps once under gMu.
 * Unregister_Project_zoObject takes the same mutex, removes the target, clears the
 * persistent-reference hooks and reference type ops, and clears the flag so a later registration
 * runs again.
 */
#include "zoObject/register_project_zoobject.h"

#include <mutex>

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/iobject.h"
#include "zoObject/reflection_registry.h"
#include "zoObject/type_ops.h"

namespace norv {
namespace {
std::mutex gMu;
// Set only after every step has finished, so if a step throws it stays false and the next call
// runs all steps again.
bool gRegistered = false;  // guarded by gMu

// Exactly the twelve tags BuiltinTypeOps accepts, so the loop over them never reaches its throwing
// default.
constexpr EReflectionTag kBuiltins[] = {
    EReflectionTag::kInt8,   EReflectionTag::kInt16,  EReflectionTag::kInt32,
    EReflectionTag::kInt64,  EReflectionTag::kUint8,  EReflectionTag::kUint16,
    EReflectionTag::kUint32, EReflectionTag::kUint64, EReflectionTag::kDouble,
    EReflectionTag::kBool,   EReflectionTag::kString, EReflectionTag::kOid};

// Builds a method entry from a name and its parameter names, leaving the last member null.
ReflectedMethod M(const char* name, xvector<xstring> params = {}) {
  return ReflectedMethod{name, std::move(params), nullptr};
}
}  // namespace
}  // namespace norv

using namespace norv;

XTarget* Norv_zoObject_GetXTarget() { return RegisterTarget({"Norv/zoObject"}); }

void Register_Project_zoObject() {
  std::lock_guard<std::mutex> lk(gMu);
  // Repeated calls return here without touching the registry.
  if (gRegistered) return;
  XTarget& t = *Norv_zoObject_GetXTarget();
  RegisterReflectedInterface(
      t, IObject::Reflected(),
      {M("QueryInterface", {"iface"}), M("BindInterface", {"iface"}), M("GetReflectedClass"),
       M("VisitObjects", {"visitor"}), M("OnGarbageCollect"), M("Destroy"), M("GetSysState")});
  RegisterReflectedInterface(
      t, IPersistable::Reflected(),
      {M("VisitPrefs", {"v"}), M("RepresentsSubTree"), M("Serialise", {"ar"}),
       M("Deserialise", {"ar"}), M("OnCreate", {"local"}), M("GetPersistObjState")});
  RegisterReflectedEnum(t, {"norv::ECSpaceLockMode",
                            {{"CSLM_READ", CSLM_READ},
                             {"CSLM_WRITE", CSLM_WRITE},
                             {"CSLM_TRANSACTION", CSLM_TRANSACTION},
                             {"CSLM_COLLECT", CSLM_COLLECT}},
                            sizeof(ECSpaceLockMode)});
  // The space functions a reflection client calls by name.
  RegisterReflectedGlobalFunction(t, "norv::CreateCSpace", {"tag", "gcThreadFn"}, &CreateCSpace);
  // The cast selects the void(CSpace*) overload of Destroy, so the call gets a single function
  // pointer.
  RegisterReflectedGlobalFunction(t, "norv::Destroy", {"cs"},
                                  static_cast<void (*)(CSpace*)>(&Destroy));
  RegisterReflectedGlobalFunction(t, "norv::GetNumObjects", {"cs"}, &GetNumObjects);
  RegisterReflectedGlobalFunction(t, "norv::SynchronousGc", {"cs"}, &SynchronousGc);
  RegisterReflectedGlobalFunction(t, "norv::StartGc", {"cs"}, &StartGc);
  RegisterReflectedGlobalFunction(t, "norv::StopGc", {"cs"}, &StopGc);
  RegisterReflectedGlobalFunction(t, "norv::SetMilliSecsPerGc", {"cs", "milliSecs"},
                                  &SetMilliSecsPerGc);
  RegisterReflectedGlobalFunction(t, "norv::TransferCSpace", {"from", "to"}, &TransferCSpace);
  RegisterReflectedGlobalFunction(t, "norv::GetThreadCSpace", {}, &GetThreadCSpace);
  RegisterReflectedGlobalFunction(t, "norv::SetThreadCSpace", {"cs"}, &SetThreadCSpace);
  RegisterReflectedGlobalFunction(t, "norv::GetAssociatedCSpace", {"object"}, &GetAssociatedCSpace);
  RegisterReflectedGlobalFunction(t, "norv::Lock", {"cs", "mode"}, &Lock);
  RegisterReflectedGlobalFunction(t, "norv::Unlock", {"cs"}, &Unlock);
  for (EReflectionTag tag : kBuiltins) {
    // Each tag's ops are keyed by that tag's built-in byte code value.
    RegisterReflectedTypeOps(t, ReflectionByteCodeValue::Builtin(tag), BuiltinTypeOps(tag));
  }
  gRegistered = true;
}

void Unregister_Project_zoObject() {
  std::lock_guard<std::mutex> lk(gMu);
  UnregisterTarget(Norv_zoObject_GetXTarget());
  // The hooks and reference ops are cleared whether or not this library installed them.
  // gRegistered is not checked, so calling this without a prior registration still does all of it.
  SetPrefHooks(nullptr, nullptr, nullptr);
  SetReferenceTypeOps(nullptr);
  gRegistered = false;
}
