// Per-object extra data: a slot list that key objects embed. Nothing in the
// program registers a callback or stores a value, so the list stays empty.
#ifndef QIZ_LC_EX_DATA_H
#define QIZ_LC_EX_DATA_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

struct crypto_ex_data_st {
  OPENSSL_STACK *sk;
};

typedef void CRYPTO_EX_free(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int index, long argl,
                            void *argp);

// The value at index; null for a negative index, one past the list, or an
// empty field.
void *CRYPTO_get_ex_data(const CRYPTO_EX_DATA *ad, int index) QIZ_LC_SYMBOL(CRYPTO_get_ex_data);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_EX_DATA_H
