// MD4 (RFC 1320), reachable by name for legacy uses only.
#ifndef QIZ_LC_MD4_H
#define QIZ_LC_MD4_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

#define MD4_CBLOCK 64
#define MD4_DIGEST_LENGTH 16

typedef struct md4_state_st {
  uint32_t h[4];
  uint32_t Nl, Nh;  // message length in bits, low and high halves
  uint8_t data[MD4_CBLOCK];
  uint32_t num;  // bytes pending in data
} MD4_CTX;

int MD4_Init(MD4_CTX *md4) QIZ_LC_SYMBOL(MD4_Init);
int MD4_Update(MD4_CTX *md4, const void *data, size_t len) QIZ_LC_SYMBOL(MD4_Update);
int MD4_Final(uint8_t out[MD4_DIGEST_LENGTH], MD4_CTX *md4) QIZ_LC_SYMBOL(MD4_Final);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_MD4_H
