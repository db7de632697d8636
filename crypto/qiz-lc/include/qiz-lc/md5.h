// MD5 (RFC 1321), kept for the TLS 1.0/1.1 MD5+SHA-1 digest and legacy
// signatures. Update accepts a zero length (and then a null pointer).
#ifndef QIZ_LC_MD5_H
#define QIZ_LC_MD5_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

#define MD5_CBLOCK 64
#define MD5_DIGEST_LENGTH 16

typedef struct md5_state_st {
  uint32_t h[4];
  uint32_t Nl, Nh;  // message length in bits, low and high halves
  uint8_t data[MD5_CBLOCK];
  uint32_t num;  // bytes pending in data
} MD5_CTX;

int MD5_Init(MD5_CTX *md5) QIZ_LC_SYMBOL(MD5_Init);
int MD5_Update(MD5_CTX *md5, const void *data, size_t len) QIZ_LC_SYMBOL(MD5_Update);
int MD5_Final(uint8_t out[MD5_DIGEST_LENGTH], MD5_CTX *md5) QIZ_LC_SYMBOL(MD5_Final);
// The chaining words travel big-endian, as for the SHA functions; n must be
// a multiple of 512.
int MD5_Init_from_state(MD5_CTX *md5, const uint8_t h[MD5_DIGEST_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(MD5_Init_from_state);
int MD5_get_state(MD5_CTX *md5, uint8_t out_h[MD5_DIGEST_LENGTH], uint64_t *out_n) QIZ_LC_SYMBOL(MD5_get_state);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_MD5_H
