// Authenticated encryption with additional data: a static method record per
// algorithm and a caller-owned context that holds the keyed state inline.
// Every function returns 1 on success and 0 on failure with a library-30
// record on the error queue; a failing seal or open zero-fills its outputs.
// An output may be the same buffer as its input but must not otherwise
// overlap it.
#ifndef QIZ_LC_AEAD_H
#define QIZ_LC_AEAD_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

typedef struct evp_aead_st EVP_AEAD;

// Reasons of the records this interface pushes (library ERR_LIB_CIPHER).
enum {
  CIPHER_R_BAD_DECRYPT = 101,               // short input, wrong tag length or wrong tag
  CIPHER_R_BAD_KEY_LENGTH = 102,
  CIPHER_R_BUFFER_TOO_SMALL = 103,
  CIPHER_R_CTRL_NOT_IMPLEMENTED = 104,      // the method has no such operation
  CIPHER_R_INVALID_NONCE_SIZE = 111,        // an empty nonce
  CIPHER_R_INVALID_OPERATION = 112,         // extra input the method cannot take
  CIPHER_R_OUTPUT_ALIASES_INPUT = 115,
  CIPHER_R_TAG_TOO_LARGE = 116,
  CIPHER_R_TOO_LARGE = 117,                 // a length overflows or passes a limit
  CIPHER_R_UNSUPPORTED_KEY_SIZE = 120,      // not the method's key length
  CIPHER_R_UNSUPPORTED_NONCE_SIZE = 121,
  CIPHER_R_NO_DIRECTION_SET = 124,
  CIPHER_R_INVALID_NONCE = 125,             // a TLS sealing nonce that did not increase
  CIPHER_R_SERIALIZATION_INVALID_STATE = 141,
};

// Room for the largest method state.
#define EVP_AEAD_CTX_STATE_SIZE 592

typedef union evp_aead_ctx_st_state {
  uint8_t opaque[EVP_AEAD_CTX_STATE_SIZE];
  uint64_t alignment;
} EVP_AEAD_CTX_STATE;

typedef struct evp_aead_ctx_st {
  const EVP_AEAD *aead;  // none when not set up
  EVP_AEAD_CTX_STATE state;
  uint8_t state_offset;
  uint8_t tag_len;
} EVP_AEAD_CTX;

enum evp_aead_direction_t {
  evp_aead_open = 0,
  evp_aead_seal = 1,
};

// Tag length 0 at set-up asks for the method's default (16 for AES-GCM).
#define EVP_AEAD_DEFAULT_TAG_LENGTH 0

// AES-GCM with 12-byte nonces by default (any non-empty nonce is accepted).
const EVP_AEAD *EVP_aead_aes_128_gcm(void) QIZ_LC_SYMBOL(EVP_aead_aes_128_gcm);
const EVP_AEAD *EVP_aead_aes_256_gcm(void) QIZ_LC_SYMBOL(EVP_aead_aes_256_gcm);
// TLS 1.2 records: sealing requires 12-byte nonces whose last eight bytes, a
// big-endian counter, never go down.
const EVP_AEAD *EVP_aead_aes_128_gcm_tls12(void) QIZ_LC_SYMBOL(EVP_aead_aes_128_gcm_tls12);
const EVP_AEAD *EVP_aead_aes_256_gcm_tls12(void) QIZ_LC_SYMBOL(EVP_aead_aes_256_gcm_tls12);
// TLS 1.3 records: sealing requires 12-byte nonces whose last eight bytes,
// XORed with those of the first nonce, strictly increase.
const EVP_AEAD *EVP_aead_aes_128_gcm_tls13(void) QIZ_LC_SYMBOL(EVP_aead_aes_128_gcm_tls13);
const EVP_AEAD *EVP_aead_aes_256_gcm_tls13(void) QIZ_LC_SYMBOL(EVP_aead_aes_256_gcm_tls13);
// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, tags of up to
// 16 bytes; input and extra input together stay below 2^38 - 64 bytes.
const EVP_AEAD *EVP_aead_chacha20_poly1305(void) QIZ_LC_SYMBOL(EVP_aead_chacha20_poly1305);

void EVP_AEAD_CTX_zero(EVP_AEAD_CTX *ctx) QIZ_LC_SYMBOL(EVP_AEAD_CTX_zero);
int EVP_AEAD_CTX_init(EVP_AEAD_CTX *ctx, const EVP_AEAD *aead, const uint8_t *key, size_t key_len, size_t tag_len)
    QIZ_LC_SYMBOL(EVP_AEAD_CTX_init);
int EVP_AEAD_CTX_init_with_direction(EVP_AEAD_CTX *ctx, const EVP_AEAD *aead, const uint8_t *key, size_t key_len,
                                     size_t tag_len, enum evp_aead_direction_t dir)
    QIZ_LC_SYMBOL(EVP_AEAD_CTX_init_with_direction);
// Wipes the whole context; it may then be set up again.
void EVP_AEAD_CTX_cleanup(EVP_AEAD_CTX *ctx) QIZ_LC_SYMBOL(EVP_AEAD_CTX_cleanup);
// Cleans up and frees a heap context; null is allowed.
void EVP_AEAD_CTX_free(EVP_AEAD_CTX *ctx) QIZ_LC_SYMBOL(EVP_AEAD_CTX_free);

// Ciphertext followed by the tag in out.
int EVP_AEAD_CTX_seal(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len, size_t max_out_len,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len, const uint8_t *ad,
                      size_t ad_len) QIZ_LC_SYMBOL(EVP_AEAD_CTX_seal);
// Ciphertext to out (in_len bytes); the encrypted extra input and then the
// tag to out_tag.
int EVP_AEAD_CTX_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag, size_t *out_tag_len,
                              size_t max_out_tag_len, const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                              size_t in_len, const uint8_t *extra_in, size_t extra_in_len, const uint8_t *ad,
                              size_t ad_len) QIZ_LC_SYMBOL(EVP_AEAD_CTX_seal_scatter);
// in is the ciphertext followed by the tag.
int EVP_AEAD_CTX_open(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len, size_t max_out_len,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len, const uint8_t *ad,
                      size_t ad_len) QIZ_LC_SYMBOL(EVP_AEAD_CTX_open);
// Plaintext (in_len bytes) to out.
int EVP_AEAD_CTX_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce, size_t nonce_len,
                             const uint8_t *in, size_t in_len, const uint8_t *in_tag, size_t in_tag_len,
                             const uint8_t *ad, size_t ad_len) QIZ_LC_SYMBOL(EVP_AEAD_CTX_open_gather);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_AEAD_H
