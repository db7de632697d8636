// P_hash, the data-expansion function beneath the TLS PRF.
#pragma once

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// XORs out_len bytes of P_hash(secret, label || seed1 || seed2) into out (so
// applying it twice restores out). 0 when an HMAC step fails.
int tls1_P_hash(uint8_t *out, size_t out_len, const EVP_MD *digest, const uint8_t *secret, size_t secret_len,
                const uint8_t *label, size_t label_len, const uint8_t *seed1, size_t seed1_len, const uint8_t *seed2,
                size_t seed2_len) QIZ_LC_SYMBOL(tls1_P_hash);

QIZ_LC_END_DECLS
