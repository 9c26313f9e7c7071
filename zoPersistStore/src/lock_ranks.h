#pragma once
// The ranks of the library's locks, in the order a thread may take them (lock_rank.h checks the
// order at run time in Debug builds). The table with what each lock guards is in the library's
// README ("Locks"). The rule the order encodes: nothing waits for a space lock (rank 100) while
// it holds any of these mutexes, since a thread holding a space lock may want any of them.

#include "zoUtils/lock_rank.h"

namespace norv::lock_ranks {

inline constexpr LockRank kStoreWriterStart{110, "PersistStore writer start"};
inline constexpr LockRank kWriter{120, "writer mutex"};
inline constexpr LockRank kDirectory{130, "PSpace directory"};
// Held while it marks the map dirty (the writer registry) and while the writer serialises it.
inline constexpr LockRank kOidSpaceMap{135, "OID-space map"};
inline constexpr LockRank kWriterRegistry{140, "writer registry"};
// PSpaceDos::Transfer holds the receiving set's mutex, then the giving set's (both spaces are
// locked by the caller, so two transfers cannot cross).
inline constexpr LockRank kDirtyObjectSet{150, "dirty object set", true};
inline constexpr LockRank kClassIds{170, "class-id map"};
inline constexpr LockRank kTypeOpsIds{171, "type-ops map"};
inline constexpr LockRank kJobQueue{180, "async job queue"};
inline constexpr LockRank kEvent{190, "event"};
// Held while resetting the table's load event (rank 190).
inline constexpr LockRank kRotOid{185, "ROT per-OID mutex"};
// Taken by Register_Project_zoPersistStore around the runtime registry's calls.
inline constexpr LockRank kRegistration{300, "zoPersistStore registration"};

}  // namespace norv::lock_ranks
