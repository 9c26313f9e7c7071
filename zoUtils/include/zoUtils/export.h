#pragma once
// Symbol export for the repository's shared libraries. Everything is built with hidden
// visibility; public classes (and every polymorphic class or exception that crosses a library
// boundary, so that its type information is shared) and free functions carry NORV_API.

#define NORV_API __attribute__((visibility("default")))

// For small thread-locals read on hot paths (a pointer, a counter): the initial-exec model finds
// them at a fixed offset from the thread pointer instead of through a call to __tls_get_addr.
// A library using it has its whole TLS block in the static TLS area; loaded later with dlopen,
// it takes that room from the loader's small reserve (512 bytes by default in glibc). So keep
// each library's thread-locals small, and these constant-initialised (no hidden
// initialisation check).
#define NORV_HOT_TLS __attribute__((tls_model("initial-exec")))
