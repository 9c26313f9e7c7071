#pragma once
// The value operations of a persistent reference, for containers and reflection clients that
// hold references as values of a run-time type (kPrefBase and kPref descriptions).

#include "zoPersistStore/outside/zo_object.h"
#include "zoUtils/export.h"

namespace norv {

// Construction, copy, assignment and destruction of prefbase; == and < as prefbase defines them
// (same OID / order by OID); the stored form of prefbase::Serialise (the compressed OID);
// VisitPrefs hands the reference to the visitor, VisitObjects to the collector; printing writes
// prefbase::WriteToStream (it never binds). Lives for the process. Any thread.
NORV_API const TypeOps& PrefBaseTypeOps();

}  // namespace norv
