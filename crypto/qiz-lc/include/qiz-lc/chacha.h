// The ChaCha20 stream cipher of RFC 8439 (12-byte nonce, 32-bit block
// counter).
#ifndef QIZ_LC_CHACHA_H
#define QIZ_LC_CHACHA_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// XORs the keystream from block `counter` on into in, writing out; out and
// in are the same buffer or do not overlap. Past block 2^32 - 1 the stream
// continues with block 0 of the same nonce.
void CRYPTO_chacha_20(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t key[32],
                      const uint8_t nonce[12], uint32_t counter) QIZ_LC_SYMBOL(CRYPTO_chacha_20);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_CHACHA_H
