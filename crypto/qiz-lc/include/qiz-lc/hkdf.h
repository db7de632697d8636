// HKDF (RFC 5869) on HMAC. Every function refuses an extendable-output
// digest (reason 101); a failing HMAC reports reason 28 (library 31).
#ifndef QIZ_LC_HKDF_H
#define QIZ_LC_HKDF_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// HKDF reasons (library 31).
#define HKDF_R_OUTPUT_TOO_LARGE 100
#define HKDF_R_EXTENDABLE_OUTPUT_DIGEST 101

// Extract then expand; out_len bytes of output keying material.
int HKDF(uint8_t *out, size_t out_len, const EVP_MD *digest, const uint8_t *secret, size_t secret_len,
         const uint8_t *salt, size_t salt_len, const uint8_t *info, size_t info_len) QIZ_LC_SYMBOL(HKDF);

// PRK = HMAC(salt, secret): the digest's size of bytes to out_key, that
// size through out_len. On failure the digest's size of out_key is zeroed.
int HKDF_extract(uint8_t *out_key, size_t *out_len, const EVP_MD *digest, const uint8_t *secret,
                 size_t secret_len, const uint8_t *salt, size_t salt_len) QIZ_LC_SYMBOL(HKDF_extract);

// At most 255 digest blocks (else reason 100 with out untouched). On any
// other failure the out_len bytes of out are zeroed.
int HKDF_expand(uint8_t *out, size_t out_len, const EVP_MD *digest, const uint8_t *prk, size_t prk_len,
                const uint8_t *info, size_t info_len) QIZ_LC_SYMBOL(HKDF_expand);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_HKDF_H
