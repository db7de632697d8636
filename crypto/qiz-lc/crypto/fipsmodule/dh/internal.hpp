// The DH object's layout and the library-internal DH entry points.
#pragma once

#include <cstdint>

#include <qiz-lc/dh.h>
#include <qiz-lc/thread.h>

struct dh_st {
  BIGNUM* p;
  BIGNUM* g;
  BIGNUM* q;  // order of g's subgroup, when known
  BIGNUM* pub_key;
  BIGNUM* priv_key;
  // Wanted bit length of new private keys; 0 for no preference.
  std::uint32_t priv_length;
  CRYPTO_MUTEX method_mont_p_lock;
  BN_MONT_CTX* method_mont_p;  // built on first use; see DH_set0_pqg
  CRYPTO_refcount_t references;
};

extern "C" {
// p odd, non-negative and at most 10000 bits; q, when set, in [0, p];
// 0 < g < p. Every operation checks this first.
int dh_check_params_fast(const DH* dh) QIZ_LC_SYMBOL(dh_check_params_fast);
// The shared secret as a number, after checking the peer's value.
int dh_compute_key(DH* dh, BIGNUM* out, const BIGNUM* peer_key, BN_CTX* ctx)
    QIZ_LC_SYMBOL(dh_compute_key);
}
