#pragma once
// Symbol export for the repository's shared libraries. Everything is built with hidden
// visibility; public classes (and every polymorphic class or exception that crosses a library
// boundary, so that its type information is shared) and free functions carry NORV_API.

#define NORV_API __attribute__((visibility("default")))

// For small thread-locals read on hot paths (a pointer, a counter): the initial-exec model finds
// them at a fixed offset from the thread pointer instead of through a call to __tls_get_addr.
// Such variables live in the static TLS block; a library loaded later with dlopen takes their
// room from the loader's small reserve (a few hundred bytes), so keep every one of them small,
// constant-initialised (no hidden initialisation check), and few.
#define NORV_HOT_TLS __attribute__((tls_model("initial-exec")))
