#pragma once
// The library's reflection registration, against the target "Norv/zoPersistStore": every
// reflected class, interface, enumeration, typedef and global function of the library under
// its "norv::" name, the library's operation callbacks, and the persistent reference's hooks
// and TypeOps in the runtime. Nothing is registered by static initialisers; a library user that
// never registers can still open stores (opening installs the operation callbacks), but
// reflection clients find the library's items only after Register_Project_zoPersistStore.

#include "zoPersistStore/outside/zo_object.h"
#include "zoUtils/export.h"

extern "C" {
// Registers the runtime's own items first (Register_Project_zoObject), then the library's.
// Acts once; later calls do nothing until Unregister_Project_zoPersistStore. Any thread.
NORV_API void Register_Project_zoPersistStore();
// Unregisters the library's target and the runtime's (Unregister_Project_zoObject, which also
// removes the reference hooks); Register_Project_zoPersistStore works again afterwards. Open
// stores keep working: the operation callbacks stay installed. Any thread.
NORV_API void Unregister_Project_zoPersistStore();
// The target "Norv/zoPersistStore", registered on first use. Any thread.
NORV_API norv::XTarget* Norv_zoPersistStore_GetXTarget();
}
