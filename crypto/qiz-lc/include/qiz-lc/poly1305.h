// Poly1305 one-time authenticator (RFC 8439, section 2.5). A key
// authenticates one message: init, any number of updates, one finish. The
// caller owns the state buffer, which may have any alignment, and wipes it.
#ifndef QIZ_LC_POLY1305_H
#define QIZ_LC_POLY1305_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

typedef uint8_t poly1305_state[512];

void CRYPTO_poly1305_init(poly1305_state *state, const uint8_t key[32]) QIZ_LC_SYMBOL(CRYPTO_poly1305_init);
void CRYPTO_poly1305_update(poly1305_state *state, const uint8_t *in, size_t in_len)
    QIZ_LC_SYMBOL(CRYPTO_poly1305_update);
void CRYPTO_poly1305_finish(poly1305_state *state, uint8_t mac[16]) QIZ_LC_SYMBOL(CRYPTO_poly1305_finish);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_POLY1305_H
