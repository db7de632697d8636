// HMAC (RFC 2104) over the digests of a fixed table: SHA-1, the SHA-2 family,
// MD5 and SHA-3. The context is plain caller-owned data holding three hash
// states inline, so a byte copy is a valid copy and a keyed context restarts
// without hashing the key again. It never allocates.
#ifndef QIZ_LC_HMAC_H
#define QIZ_LC_HMAC_H

#include <qiz-lc/base.h>
#include <qiz-lc/md5.h>
#include <qiz-lc/sha.h>

QIZ_LC_BEGIN_DECLS

// HMAC reasons (library 28).
#define HMAC_R_EXTENDABLE_OUTPUT_DIGEST 106

// Room for the Keccak sponge of SHA-3, whose layout stays inside the library.
#define HMAC_KECCAK_STATE_WORDS 50

// The state of any digest HMAC accepts.
typedef union hmac_md_state_st {
  MD5_CTX md5;
  SHA_CTX sha1;
  SHA256_CTX sha256;
  SHA512_CTX sha512;
  uint64_t keccak[HMAC_KECCAK_STATE_WORDS];
} HMAC_MD_STATE;

struct hmac_methods_st;

enum {
  HMAC_STATE_UNINITIALIZED = 0,
  HMAC_STATE_READY = 1,        // keyed, no data yet
  HMAC_STATE_IN_PROGRESS = 2,  // data absorbed
  HMAC_STATE_FINISHED = 3,     // HMAC_Init_ex restarts it with the same key
};

typedef struct hmac_ctx_st {
  const EVP_MD *md;
  const struct hmac_methods_st *methods;  // null until keyed
  HMAC_MD_STATE md_ctx;                   // the running inner hash
  HMAC_MD_STATE i_ctx;                    // after key XOR ipad
  HMAC_MD_STATE o_ctx;                    // after key XOR opad
  uint8_t state;                          // HMAC_STATE_*
} HMAC_CTX;

// Zeroes the context.
void HMAC_CTX_init(HMAC_CTX *ctx) QIZ_LC_SYMBOL(HMAC_CTX_init);
// Overwrites the whole context with zeros.
void HMAC_CTX_cleanup(HMAC_CTX *ctx) QIZ_LC_SYMBOL(HMAC_CTX_cleanup);
// A byte copy; returns 1.
int HMAC_CTX_copy_ex(HMAC_CTX *dest, const HMAC_CTX *src) QIZ_LC_SYMBOL(HMAC_CTX_copy_ex);

// Keys the context. On a keyed context, no key and no new digest restart it
// with the same key (dropping absorbed data); a new digest without a key
// means the empty key. An uninitialised context needs a digest. A digest
// outside the table gives 0 with nothing reported and leaves the context
// zeroed; an extendable-output digest reports reason 106. The engine is
// always null.
int HMAC_Init_ex(HMAC_CTX *ctx, const void *key, size_t key_len, const EVP_MD *md, ENGINE *engine)
    QIZ_LC_SYMBOL(HMAC_Init_ex);
// 0 (nothing reported) unless the context is keyed and not finished.
int HMAC_Update(HMAC_CTX *ctx, const uint8_t *data, size_t len) QIZ_LC_SYMBOL(HMAC_Update);
// Writes the digest's size of bytes to out and, when out_len is given, that
// size through it. Refused (0, context unchanged) without out or outside the
// keyed states. A failed step zeroes the context and stores 0.
int HMAC_Final(HMAC_CTX *ctx, uint8_t *out, unsigned *out_len) QIZ_LC_SYMBOL(HMAC_Final);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_HMAC_H
