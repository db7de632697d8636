// Read-write locks and once-initialisation. A platform failure is not
// something a caller could recover from, so it aborts.
#include <cstdlib>

#include <qiz-lc/thread.h>

namespace {

void check(int platform_result) {
  if (platform_result != 0) {
    std::abort();
  }
}

}  // namespace

void CRYPTO_MUTEX_init(CRYPTO_MUTEX* lock) { check(pthread_rwlock_init(lock, nullptr)); }
void CRYPTO_MUTEX_lock_read(CRYPTO_MUTEX* lock) { check(pthread_rwlock_rdlock(lock)); }
void CRYPTO_MUTEX_lock_write(CRYPTO_MUTEX* lock) { check(pthread_rwlock_wrlock(lock)); }
void CRYPTO_MUTEX_unlock_read(CRYPTO_MUTEX* lock) { check(pthread_rwlock_unlock(lock)); }
void CRYPTO_MUTEX_unlock_write(CRYPTO_MUTEX* lock) { check(pthread_rwlock_unlock(lock)); }
void CRYPTO_MUTEX_cleanup(CRYPTO_MUTEX* lock) { pthread_rwlock_destroy(lock); }

void CRYPTO_STATIC_MUTEX_lock_read(CRYPTO_STATIC_MUTEX* lock) { check(pthread_rwlock_rdlock(&lock->lock)); }
void CRYPTO_STATIC_MUTEX_lock_write(CRYPTO_STATIC_MUTEX* lock) { check(pthread_rwlock_wrlock(&lock->lock)); }
void CRYPTO_STATIC_MUTEX_unlock_read(CRYPTO_STATIC_MUTEX* lock) { check(pthread_rwlock_unlock(&lock->lock)); }
void CRYPTO_STATIC_MUTEX_unlock_write(CRYPTO_STATIC_MUTEX* lock) { check(pthread_rwlock_unlock(&lock->lock)); }

void CRYPTO_once(CRYPTO_once_t* once, void (*init)(void)) { check(pthread_once(once, init)); }
