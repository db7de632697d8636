// Diffie-Hellman with the private key marked undefined: the public value
// from a given private key, and the shared secret at the modulus's length
// (the unpadded form reveals its length by design).
#include <cstdint>

#include <qiz-lc/dh.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {
namespace {

// 2^127 - 1 is prime; the key is below it.
DH* mersenne_group() {
  DH* dh = DH_new();
  BIGNUM* p = BN_new();
  BIGNUM* g = BN_new();
  BN_set_bit(p, 127);
  BN_sub_word(p, 1);
  BN_set_word(g, 3);
  DH_set0_pqg(dh, p, nullptr, g);
  dh->priv_key = BN_new();
  BN_set_word(dh->priv_key, 0x123456789abcdefULL);
  BN_lshift(dh->priv_key, dh->priv_key, 60);
  BN_add_word(dh->priv_key, 12345);
  return dh;
}

}  // namespace

void check_dh() {
  DH* dh = mersenne_group();
  const BIGNUM* x = dh->priv_key;
  secret_bytes(x->d, sizeof(BN_ULONG) * static_cast<std::size_t>(x->width));
  DH_generate_key(dh);
  BIGNUM* peer = BN_new();
  BN_set_word(peer, 0xfedcba987654321ULL);
  uint8_t out[16];
  DH_compute_key_padded(out, peer, dh);
  BN_free(peer);
  DH_free(dh);
}

}  // namespace qiz_lc_constant_time
