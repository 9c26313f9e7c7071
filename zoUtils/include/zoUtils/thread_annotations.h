#pragma once
// Lock annotations: clang's thread-safety attributes under clang, nothing under g++, where they
// remain the most precise documentation of which lock guards what. clang checks them for
// mutexes whose type is a capability (zoUtils/mutex.h), with -Wthread-safety (the tsa preset).

#if defined(__clang__)
#define NORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORV_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are locks (`name` is how warnings call them).
#define NORV_CAPABILITY(name) NORV_THREAD_ANNOTATION(capability(name))
// On a type: its objects hold the locks its constructor acquires until they are destroyed.
#define NORV_SCOPED_CAPABILITY NORV_THREAD_ANNOTATION(scoped_lockable)

#define NORV_GUARDED_BY(x) NORV_THREAD_ANNOTATION(guarded_by(x))
#define NORV_PT_GUARDED_BY(x) NORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define NORV_ACQUIRED_BEFORE(...) NORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NORV_ACQUIRED_AFTER(...) NORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On functions: the caller must hold the lock (exclusively or shared), or must not hold it.
#define NORV_REQUIRES(...) NORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NORV_REQUIRES_SHARED(...) NORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define NORV_EXCLUDES(...) NORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On functions: they take or give back the lock (of `this` when no argument is given).
#define NORV_ACQUIRE(...) NORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NORV_ACQUIRE_SHARED(...) NORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define NORV_RELEASE(...) NORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NORV_RELEASE_SHARED(...) NORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NORV_TRY_ACQUIRE(...) NORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NORV_TRY_ACQUIRE_SHARED(...) \
  NORV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On functions: they check at run time that the lock is held; the analysis takes it as held after.
#define NORV_ASSERT_CAPABILITY(x) NORV_THREAD_ANNOTATION(assert_capability(x))
#define NORV_ASSERT_SHARED_CAPABILITY(x) NORV_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function returning a lock: calls of it name that lock.
#define NORV_RETURN_CAPABILITY(x) NORV_THREAD_ANNOTATION(lock_returned(x))

// Leaves a function out of the analysis. Only for what the analysis cannot follow, with a comment
// saying why the locking is right.
#define NORV_NO_THREAD_SAFETY_ANALYSIS NORV_THREAD_ANNOTATION(no_thread_safety_analysis)
