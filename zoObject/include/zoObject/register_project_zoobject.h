#pragma once
// The runtime's own reflection registration, against the target "Norv/zoObject": the interfaces
// norv::IObject and norv::IPersistable (with their method names), the enum
// norv::ECSpaceLockMode, the space functions (norv::CreateCSpace, Destroy, GetNumObjects,
// SynchronousGc, StartGc, StopGc, SetMilliSecsPerGc, TransferCSpace, GetThreadCSpace,
// SetThreadCSpace, GetAssociatedCSpace, Lock, Unlock) and the TypeOps of the built-in types
// (int8 .. uint64, double, bool, string, OID). Nothing is registered by static
// initialisers: a library that uses the registry calls Register_Project_zoObject first.

#include "zoObject/reflection_target.h"
#include "zoUtils/export.h"

extern "C" {
// Registers once; later calls do nothing until Unregister_Project_zoObject. Any thread.
NORV_API void Register_Project_zoObject();
// Unregisters the "Norv/zoObject" target and removes the persistent-reference hooks and TypeOps
// (their owner is being unregistered); Register_Project_zoObject works again afterwards.
NORV_API void Unregister_Project_zoObject();
// The target, registered on first use.
NORV_API norv::XTarget* Norv_zoObject_GetXTarget();
}
