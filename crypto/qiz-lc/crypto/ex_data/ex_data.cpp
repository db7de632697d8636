#include <climits>

#include <qiz-lc/stack.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/ex_data/internal.hpp"

void CRYPTO_new_ex_data(CRYPTO_EX_DATA* ad) { ad->sk = nullptr; }

void* CRYPTO_get_ex_data(const CRYPTO_EX_DATA* ad, int index) {
  if (index < 0 || ad->sk == nullptr || static_cast<size_t>(index) >= OPENSSL_sk_num(ad->sk)) {
    return nullptr;
  }
  return OPENSSL_sk_value(ad->sk, static_cast<size_t>(index));
}

void CRYPTO_free_ex_data(CRYPTO_EX_DATA_CLASS* ex_data_class, void* obj, CRYPTO_EX_DATA* ad) {
  if (ad->sk == nullptr) {
    return;
  }
  // Callbacks run on a copy, outside the lock.
  OPENSSL_STACK* funcs = nullptr;
  CRYPTO_STATIC_MUTEX_lock_read(&ex_data_class->lock);
  const size_t count = OPENSSL_sk_num(ex_data_class->meth);
  if (count > 0) {
    funcs = OPENSSL_sk_dup(ex_data_class->meth);
  }
  CRYPTO_STATIC_MUTEX_unlock_read(&ex_data_class->lock);
  if (count > 0 && funcs == nullptr) {
    return;
  }
  QIZ_LC_ASSERT(count <= static_cast<size_t>(INT_MAX - ex_data_class->num_reserved));
  for (size_t i = 0; i < count; ++i) {
    auto* func = static_cast<CRYPTO_EX_DATA_FUNCS*>(OPENSSL_sk_value(funcs, i));
    if (func->free_func != nullptr) {
      const int index = static_cast<int>(i) + ex_data_class->num_reserved;
      func->free_func(obj, CRYPTO_get_ex_data(ad, index), ad, index, func->argl, func->argp);
    }
  }
  OPENSSL_sk_free(funcs);
  OPENSSL_sk_free(ad->sk);
  ad->sk = nullptr;
}
