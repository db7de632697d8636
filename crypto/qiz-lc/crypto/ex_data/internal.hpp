// Extra-data classes: one static record per object kind.
#pragma once

#include <qiz-lc/ex_data.h>
#include <qiz-lc/thread.h>

struct CRYPTO_EX_DATA_FUNCS {
  long argl;
  void* argp;
  CRYPTO_EX_free* free_func;
};

struct CRYPTO_EX_DATA_CLASS {
  CRYPTO_STATIC_MUTEX lock;
  OPENSSL_STACK* meth;  // of CRYPTO_EX_DATA_FUNCS, in registration order
  uint8_t num_reserved;
};

#define CRYPTO_EX_DATA_CLASS_INIT {CRYPTO_STATIC_MUTEX_INIT, nullptr, 0}

extern "C" {
void CRYPTO_new_ex_data(CRYPTO_EX_DATA* ad) QIZ_LC_SYMBOL(CRYPTO_new_ex_data);
// Runs every registered free callback over its slot, then releases the list.
void CRYPTO_free_ex_data(CRYPTO_EX_DATA_CLASS* ex_data_class, void* obj, CRYPTO_EX_DATA* ad)
    QIZ_LC_SYMBOL(CRYPTO_free_ex_data);
}
