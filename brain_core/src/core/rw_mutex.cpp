#include "core/rw_mutex.hpp"

#include <cstdlib>

namespace brain_core {

namespace {

// A failure here is a broken invariant (a lock not held, or no resources at
// construction); carrying on would corrupt what the lock guards.
void check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&rw_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() { pthread_rwlock_destroy(&rw_); }

void WriterFirstSharedMutex::lock() { check(pthread_rwlock_wrlock(&rw_)); }
bool WriterFirstSharedMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void WriterFirstSharedMutex::unlock() { check(pthread_rwlock_unlock(&rw_)); }
void WriterFirstSharedMutex::lock_shared() { check(pthread_rwlock_rdlock(&rw_)); }
bool WriterFirstSharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterFirstSharedMutex::unlock_shared() { check(pthread_rwlock_unlock(&rw_)); }

}  // namespace brain_core
