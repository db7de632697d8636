// The pseudorandom function of TLS 1.0 to 1.2 (RFC 2246 and RFC 5246,
// section 5).
#ifndef QIZ_LC_TLS_PRF_H
#define QIZ_LC_TLS_PRF_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// out_len bytes of PRF(secret, label, seed1 || seed2). With EVP_md5_sha1 the
// TLS 1.0/1.1 construction: P_MD5 over the first half of the secret XOR
// P_SHA1 over the second, the halves sharing the middle byte of an odd
// length; any other digest is used for one P_hash over the whole secret.
// Output length 0 gives 1 at once; on failure out is zeroed.
int CRYPTO_tls1_prf(const EVP_MD *digest, uint8_t *out, size_t out_len, const uint8_t *secret, size_t secret_len,
                    const uint8_t *label, size_t label_len, const uint8_t *seed1, size_t seed1_len,
                    const uint8_t *seed2, size_t seed2_len) QIZ_LC_SYMBOL(CRYPTO_tls1_prf);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_TLS_PRF_H
