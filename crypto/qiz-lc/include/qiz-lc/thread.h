// Thread primitives over POSIX threads: read-write locks, once-initialisation,
// saturating reference counts and per-thread slots. A failing platform call
// aborts the process; it is never reported to the caller.
#ifndef QIZ_LC_THREAD_H
#define QIZ_LC_THREAD_H

#include <pthread.h>

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Embedded in library objects; set up with CRYPTO_MUTEX_init.
typedef pthread_rwlock_t CRYPTO_MUTEX;

// Process-wide lock in static storage, usable without initialisation.
struct CRYPTO_STATIC_MUTEX {
  pthread_rwlock_t lock;
};
#define CRYPTO_STATIC_MUTEX_INIT {PTHREAD_RWLOCK_INITIALIZER}

typedef pthread_once_t CRYPTO_once_t;
#define CRYPTO_ONCE_INIT PTHREAD_ONCE_INIT

// 0xffffffff is saturated: the count no longer moves.
typedef uint32_t CRYPTO_refcount_t;
#define CRYPTO_REFCOUNT_MAX 0xffffffff

void CRYPTO_MUTEX_init(CRYPTO_MUTEX *lock) QIZ_LC_SYMBOL(CRYPTO_MUTEX_init);
void CRYPTO_MUTEX_lock_read(CRYPTO_MUTEX *lock) QIZ_LC_SYMBOL(CRYPTO_MUTEX_lock_read);
void CRYPTO_MUTEX_lock_write(CRYPTO_MUTEX *lock) QIZ_LC_SYMBOL(CRYPTO_MUTEX_lock_write);
void CRYPTO_MUTEX_unlock_read(CRYPTO_MUTEX *lock) QIZ_LC_SYMBOL(CRYPTO_MUTEX_unlock_read);
void CRYPTO_MUTEX_unlock_write(CRYPTO_MUTEX *lock) QIZ_LC_SYMBOL(CRYPTO_MUTEX_unlock_write);
void CRYPTO_MUTEX_cleanup(CRYPTO_MUTEX *lock) QIZ_LC_SYMBOL(CRYPTO_MUTEX_cleanup);

void CRYPTO_STATIC_MUTEX_lock_read(struct CRYPTO_STATIC_MUTEX *lock)
    QIZ_LC_SYMBOL(CRYPTO_STATIC_MUTEX_lock_read);
void CRYPTO_STATIC_MUTEX_lock_write(struct CRYPTO_STATIC_MUTEX *lock)
    QIZ_LC_SYMBOL(CRYPTO_STATIC_MUTEX_lock_write);
void CRYPTO_STATIC_MUTEX_unlock_read(struct CRYPTO_STATIC_MUTEX *lock)
    QIZ_LC_SYMBOL(CRYPTO_STATIC_MUTEX_unlock_read);
void CRYPTO_STATIC_MUTEX_unlock_write(struct CRYPTO_STATIC_MUTEX *lock)
    QIZ_LC_SYMBOL(CRYPTO_STATIC_MUTEX_unlock_write);

// Runs init exactly once per process; concurrent callers wait for it.
void CRYPTO_once(CRYPTO_once_t *once, void (*init)(void)) QIZ_LC_SYMBOL(CRYPTO_once);

void CRYPTO_refcount_inc(CRYPTO_refcount_t *count) QIZ_LC_SYMBOL(CRYPTO_refcount_inc);
// 1 exactly when this call took the count from 1 to 0; decrementing 0 aborts.
int CRYPTO_refcount_dec_and_test_zero(CRYPTO_refcount_t *count)
    QIZ_LC_SYMBOL(CRYPTO_refcount_dec_and_test_zero);

// Per-thread pointer slots; each registered destructor runs at thread exit.
typedef enum {
  OPENSSL_THREAD_LOCAL_ERR = 0,
  OPENSSL_THREAD_LOCAL_RAND = 5,
  NUM_OPENSSL_THREAD_LOCALS = 8,
} thread_local_data_t;

typedef void (*thread_local_destructor_t)(void *value);

// The calling thread's value in the slot, or null.
void *CRYPTO_get_thread_local(thread_local_data_t index) QIZ_LC_SYMBOL(CRYPTO_get_thread_local);
// 1 on success. On failure destructor(value) runs at once and 0 is returned,
// so the value always passes to this call.
int CRYPTO_set_thread_local(thread_local_data_t index, void *value,
                            thread_local_destructor_t destructor)
    QIZ_LC_SYMBOL(CRYPTO_set_thread_local);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_THREAD_H
