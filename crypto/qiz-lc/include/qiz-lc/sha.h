// SHA-1 and the SHA-2 family of FIPS 180-4. Every Update accepts a zero
// length (and then a null pointer); a finished state must be initialised
// again before reuse. The *_Init_from_state and *_get_state pairs move a
// chaining value that stands on a block boundary in and out, big-endian.
#ifndef QIZ_LC_SHA_H
#define QIZ_LC_SHA_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

#define SHA_CBLOCK 64
#define SHA_DIGEST_LENGTH 20
#define SHA224_DIGEST_LENGTH 28
#define SHA256_CBLOCK 64
#define SHA256_DIGEST_LENGTH 32
#define SHA256_CHAINING_LENGTH 32
#define SHA384_DIGEST_LENGTH 48
#define SHA512_CBLOCK 128
#define SHA512_DIGEST_LENGTH 64
#define SHA512_CHAINING_LENGTH 64
#define SHA512_224_DIGEST_LENGTH 28
#define SHA512_256_DIGEST_LENGTH 32

typedef struct sha_state_st {
  uint32_t h[5];
  uint32_t Nl, Nh;  // message length in bits, low and high halves
  uint8_t data[SHA_CBLOCK];
  uint32_t num;  // bytes pending in data
} SHA_CTX;

typedef struct sha256_state_st {
  uint32_t h[8];
  uint32_t Nl, Nh;
  uint8_t data[SHA256_CBLOCK];
  uint32_t num;
  uint32_t md_len;  // 28 for SHA-224, 32 for SHA-256
} SHA256_CTX;

typedef struct sha512_state_st {
  uint64_t h[8];
  uint64_t Nl, Nh;  // a 128-bit bit count
  uint8_t p[SHA512_CBLOCK];
  uint32_t num;
  uint32_t md_len;  // 48, 64, 28 or 32
} SHA512_CTX;

int SHA1_Init(SHA_CTX *sha) QIZ_LC_SYMBOL(SHA1_Init);
int SHA1_Update(SHA_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA1_Update);
int SHA1_Final(uint8_t out[SHA_DIGEST_LENGTH], SHA_CTX *sha) QIZ_LC_SYMBOL(SHA1_Final);
// 0 unless n (bits already hashed) is a multiple of 512.
int SHA1_Init_from_state(SHA_CTX *sha, const uint8_t h[SHA_DIGEST_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA1_Init_from_state);
int SHA1_get_state(SHA_CTX *sha, uint8_t out_h[SHA_DIGEST_LENGTH], uint64_t *out_n) QIZ_LC_SYMBOL(SHA1_get_state);

int SHA224_Init(SHA256_CTX *sha) QIZ_LC_SYMBOL(SHA224_Init);
int SHA224_Update(SHA256_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA224_Update);
// 0 unless the state was set up for SHA-224.
int SHA224_Final(uint8_t out[SHA224_DIGEST_LENGTH], SHA256_CTX *sha) QIZ_LC_SYMBOL(SHA224_Final);
int SHA224_Init_from_state(SHA256_CTX *sha, const uint8_t h[SHA256_CHAINING_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA224_Init_from_state);
int SHA224_get_state(SHA256_CTX *sha, uint8_t out_h[SHA256_CHAINING_LENGTH], uint64_t *out_n)
    QIZ_LC_SYMBOL(SHA224_get_state);

int SHA256_Init(SHA256_CTX *sha) QIZ_LC_SYMBOL(SHA256_Init);
int SHA256_Update(SHA256_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA256_Update);
// 0 unless the state was set up for SHA-256.
int SHA256_Final(uint8_t out[SHA256_DIGEST_LENGTH], SHA256_CTX *sha) QIZ_LC_SYMBOL(SHA256_Final);
int SHA256_Init_from_state(SHA256_CTX *sha, const uint8_t h[SHA256_CHAINING_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA256_Init_from_state);
int SHA256_get_state(SHA256_CTX *sha, uint8_t out_h[SHA256_CHAINING_LENGTH], uint64_t *out_n)
    QIZ_LC_SYMBOL(SHA256_get_state);
// Returns out; the stack state is wiped.
uint8_t *SHA256(const uint8_t *data, size_t len, uint8_t out[SHA256_DIGEST_LENGTH]) QIZ_LC_SYMBOL(SHA256);

// The four SHA-512-based functions share one state; Update is the same
// operation under four names. A final with a null out returns 0 and loses
// the digest. SHA384_Final and the two truncated finals abort the process
// when the state was set up for another variant; SHA512_Final writes
// whatever length the state was set up for.
int SHA384_Init(SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA384_Init);
int SHA384_Update(SHA512_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA384_Update);
int SHA384_Final(uint8_t out[SHA384_DIGEST_LENGTH], SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA384_Final);
int SHA512_Init(SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA512_Init);
int SHA512_Update(SHA512_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA512_Update);
int SHA512_Final(uint8_t out[SHA512_DIGEST_LENGTH], SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA512_Final);
int SHA512_224_Init(SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA512_224_Init);
int SHA512_224_Update(SHA512_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA512_224_Update);
int SHA512_224_Final(uint8_t out[SHA512_224_DIGEST_LENGTH], SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA512_224_Final);
int SHA512_256_Init(SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA512_256_Init);
int SHA512_256_Update(SHA512_CTX *sha, const void *data, size_t len) QIZ_LC_SYMBOL(SHA512_256_Update);
int SHA512_256_Final(uint8_t out[SHA512_256_DIGEST_LENGTH], SHA512_CTX *sha) QIZ_LC_SYMBOL(SHA512_256_Final);

// All four take and give the full eight-word chaining value; n must be a
// multiple of 1024, and get_state refuses a count of 2^64 bits or more.
int SHA384_Init_from_state(SHA512_CTX *sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA384_Init_from_state);
int SHA512_Init_from_state(SHA512_CTX *sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA512_Init_from_state);
int SHA512_224_Init_from_state(SHA512_CTX *sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA512_224_Init_from_state);
int SHA512_256_Init_from_state(SHA512_CTX *sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n)
    QIZ_LC_SYMBOL(SHA512_256_Init_from_state);
int SHA384_get_state(SHA512_CTX *sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t *out_n)
    QIZ_LC_SYMBOL(SHA384_get_state);
int SHA512_get_state(SHA512_CTX *sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t *out_n)
    QIZ_LC_SYMBOL(SHA512_get_state);
int SHA512_224_get_state(SHA512_CTX *sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t *out_n)
    QIZ_LC_SYMBOL(SHA512_224_get_state);
int SHA512_256_get_state(SHA512_CTX *sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t *out_n)
    QIZ_LC_SYMBOL(SHA512_256_get_state);

// Return out, or null when out is null; the stack state is wiped either way.
uint8_t *SHA384(const uint8_t *data, size_t len, uint8_t out[SHA384_DIGEST_LENGTH]) QIZ_LC_SYMBOL(SHA384);
uint8_t *SHA512(const uint8_t *data, size_t len, uint8_t out[SHA512_DIGEST_LENGTH]) QIZ_LC_SYMBOL(SHA512);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_SHA_H
