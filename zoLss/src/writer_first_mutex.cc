#include "writer_first_mutex.h"

#include <cerrno>
#include <system_error>

#if !defined(__GLIBC__)
#error "WriterFirstSharedMutex needs glibc's writer-preferring pthread_rwlock kind"
#endif

namespace norv {

namespace {

void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // The kind under which a waiting writer blocks new readers (W1); "non-recursive" because a
  // reader taking the lock again would then wait behind that writer.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  const int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  Check(rc, "pthread_rwlock_init");
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() { pthread_rwlock_destroy(&rw_); }

void WriterFirstSharedMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }

bool WriterFirstSharedMutex::try_lock() {
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_rwlock_trywrlock");
  return true;
}

void WriterFirstSharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void WriterFirstSharedMutex::lock_shared() {
  Check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock");
}

bool WriterFirstSharedMutex::try_lock_shared() {
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_rwlock_tryrdlock");
  return true;
}

void WriterFirstSharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace norv
