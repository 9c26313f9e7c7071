#pragma once
// Memory for small runtime objects (the object mixins allocate through it).

#include <cstddef>
#include <new>

#include "zoUtils/export.h"

namespace norv {

// Sizes up to this many bytes are served from the object pool; larger ones from the global
// operator new.
inline constexpr std::size_t kMaxPooledObjectSize = 256;

// Memory for an object of `size` bytes, aligned to 16 bytes. Sizes up to kMaxPooledObjectSize
// come from size classes of 16 bytes, carved without a per-block header from 16 MiB regions
// of their own (a block costs its size rounded up to 16 bytes, nothing more; a region is
// aligned to 2 MiB and advised for transparent huge pages, so the first block cut from a
// region may make 2 MiB resident at once); each thread
// keeps a cache of free blocks per class and exchanges them in batches with a shared pool, so
// memory freed by one thread (the collector) is reused by the others. Pool memory is kept for
// reuse and not returned to the system. Throws std::bad_alloc.
//
// Built with AddressSanitizer, every size goes to the global operator new, so that the
// sanitizer sees each object's lifetime.
//
// Thread-safety: any thread; memory may be freed by a thread other than the allocating one.
NORV_API void* AllocateObjectMemory(std::size_t size);
// Frees memory from AllocateObjectMemory(size), with the same `size`. Null is ignored.
NORV_API void FreeObjectMemory(void* p, std::size_t size) noexcept;

// An empty base whose class allocation functions put the objects of every class derived from it
// in the object pool. A class derived further must be deleted as its own type (a virtual
// destructor), so that the size freed is the size allocated. Over-aligned classes use the
// global aligned operator new.
class PooledObjectMemory {
 public:
  static void* operator new(std::size_t size) { return AllocateObjectMemory(size); }
  static void* operator new(std::size_t size, std::align_val_t a) {
    return ::operator new(size, a);
  }
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void* p, std::size_t size) noexcept { FreeObjectMemory(p, size); }
  static void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
    ::operator delete(p, a);  // unsized: clang declares sized deallocation only on request
  }
  static void operator delete(void*, void*) noexcept {}
};

}  // namespace norv
