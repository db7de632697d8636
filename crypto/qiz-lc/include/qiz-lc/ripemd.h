// RIPEMD-160 (Dobbertin, Bosselaers and Preneel), reachable by name for
// legacy uses only.
#ifndef QIZ_LC_RIPEMD_H
#define QIZ_LC_RIPEMD_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

#define RIPEMD160_CBLOCK 64
#define RIPEMD160_DIGEST_LENGTH 20

typedef struct RIPEMD160state_st {
  uint32_t h[5];
  uint32_t Nl, Nh;  // message length in bits, low and high halves
  uint8_t data[RIPEMD160_CBLOCK];
  uint32_t num;  // bytes pending in data
} RIPEMD160_CTX;

int RIPEMD160_Init(RIPEMD160_CTX *ctx) QIZ_LC_SYMBOL(RIPEMD160_Init);
int RIPEMD160_Update(RIPEMD160_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(RIPEMD160_Update);
int RIPEMD160_Final(uint8_t out[RIPEMD160_DIGEST_LENGTH], RIPEMD160_CTX *ctx) QIZ_LC_SYMBOL(RIPEMD160_Final);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_RIPEMD_H
