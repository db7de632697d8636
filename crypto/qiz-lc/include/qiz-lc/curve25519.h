// X25519 key agreement (RFC 7748). Keys, public values and shared secrets are
// 32 little-endian bytes. Private keys are clamped on a copy, so the
// caller's bytes never change; every public value is accepted, bit 255
// ignored and values from p = 2^255 - 19 on used as their residues.
#ifndef QIZ_LC_CURVE25519_H
#define QIZ_LC_CURVE25519_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Writes the shared secret to out_shared_key. Returns 0 when it is all zero
// (the peer's value has small order): out_shared_key then holds zeros, which
// must not be used. Returns 1 otherwise.
int X25519(uint8_t out_shared_key[32], const uint8_t private_key[32], const uint8_t peer_public_value[32])
    QIZ_LC_SYMBOL(X25519);

// Writes the public value of the private key.
void X25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32])
    QIZ_LC_SYMBOL(X25519_public_from_private);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_CURVE25519_H
