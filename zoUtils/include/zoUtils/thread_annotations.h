/*
 * Macros that state, on declarations, which capability guards a field and which a function
 * requires, excludes, acquires or releases; clang's -Wthread-safety checks them, while other
 * compilers see nothing.
 */
#pragma once
// Lock annotations: clang's thread-safety attributes under clang, nothing under g++, where they
// remain the most precise documentation of which lock guards what.

#if defined(__clang__)
#define NORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Arguments vanish unread here, so a misnamed lock in an annotation compiles under g++ and is
// caught only by clang.
#define NORV_THREAD_ANNOTATION(x)
#endif

#define NORV_GUARDED_BY(x) NORV_THREAD_ANNOTATION(guarded_by(x))
#define NORV_PT_GUARDED_BY(x) NORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define NORV_REQUIRES(...) NORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NORV_EXCLUDES(...) NORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NORV_ACQUIRED_AFTER(...) NORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NORV_CAPABILITY(x) NORV_THREAD_ANNOTATION(capability(x))
// Marks an RAII class: the analysis treats its constructor as acquiring and its destructor as
// releasing.
#define NORV_SCOPED_CAPABILITY NORV_THREAD_ANNOTATION(scoped_lockable)
#define NORV_ACQUIRE(...) NORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NORV_RELEASE(...) NORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NORV_TRY_ACQUIRE(...) NORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NORV_ASSERT_CAPABILITY(x) NORV_THREAD_ANNOTATION(assert_capability(x))
#define NORV_RETURN_CAPABILITY(x) NORV_THREAD_ANNOTATION(lock_returned(x))
#define NORV_NO_THREAD_SAFETY_ANALYSIS NORV_THREAD_ANNOTATION(no_thread_safety_analysis)
