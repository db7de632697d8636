// The DSA object's layout and the library-internal DSA entry points.
#pragma once

#include <qiz-lc/dsa.h>
#include <qiz-lc/ex_data.h>
#include <qiz-lc/thread.h>

struct dsa_st {
  BIGNUM* p;
  BIGNUM* q;
  BIGNUM* g;
  BIGNUM* pub_key;   // null for parameters only
  BIGNUM* priv_key;  // null for a public key
  CRYPTO_MUTEX method_mont_lock;
  // Built on first use, under method_mont_lock.
  BN_MONT_CTX* method_mont_p;
  BN_MONT_CTX* method_mont_q;
  CRYPTO_refcount_t references;
  CRYPTO_EX_DATA ex_data;
};

extern "C" {
// p, q and g present and in range, q of 160, 224 or 256 bits, p of at most
// 10000, and the keys, when present, in range. Every operation checks this
// first.
int dsa_check_key(const DSA* dsa) QIZ_LC_SYMBOL(dsa_check_key);
}

namespace qiz::lc::dsa {

inline constexpr unsigned kMaxModulusBits = 10000;

// The key's Montgomery contexts for p and q, each built once; null on failure.
const BN_MONT_CTX* dsa_mont_p(const DSA* dsa, BN_CTX* ctx);
const BN_MONT_CTX* dsa_mont_q(const DSA* dsa, BN_CTX* ctx);

}  // namespace qiz::lc::dsa
