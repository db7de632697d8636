// Saturating reference counts: a count pinned at the maximum never moves, so
// an object whose count would overflow is leaked instead of freed early.
#include <atomic>
#include <cstdlib>

#include <qiz-lc/thread.h>

void CRYPTO_refcount_inc(CRYPTO_refcount_t* count) {
  std::atomic_ref<CRYPTO_refcount_t> ref(*count);
  CRYPTO_refcount_t expected = ref.load(std::memory_order_acquire);
  while (expected != CRYPTO_REFCOUNT_MAX &&
         !ref.compare_exchange_weak(expected, expected + 1, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
  }
}

int CRYPTO_refcount_dec_and_test_zero(CRYPTO_refcount_t* count) {
  std::atomic_ref<CRYPTO_refcount_t> ref(*count);
  CRYPTO_refcount_t expected = ref.load(std::memory_order_acquire);
  for (;;) {
    if (expected == 0) {
      std::abort();
    }
    if (expected == CRYPTO_REFCOUNT_MAX) {
      return 0;
    }
    if (ref.compare_exchange_weak(expected, expected - 1, std::memory_order_acq_rel,
                                  std::memory_order_acquire)) {
      return expected == 1;
    }
  }
}
