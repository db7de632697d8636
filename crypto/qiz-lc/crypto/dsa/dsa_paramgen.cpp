// DSA parameter generation: p and q by FIPS 186-2 appendix 2.2 and g by
// appendix 3.3, with the digest's output size in place of SHA-1's 20 bytes
// for the seed, the hash values and the shift per block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"

namespace {

constexpr std::size_t kMaxSeedLen = 32;
constexpr int kMaxCounter = 4096;
constexpr int kPrimeChecks = 50;

// The seed as a big-endian number plus one, wrapping at the top.
void increment(uint8_t* buf, std::size_t len) {
  for (std::size_t i = len; i-- > 0;) {
    if (++buf[i] != 0) {
      break;
    }
  }
}

bool digest(const uint8_t* in, std::size_t len, uint8_t* out, const EVP_MD* md) {
  return EVP_Digest(in, len, out, nullptr, md, nullptr) != 0;
}

struct Search {
  const EVP_MD* md;
  std::size_t qsize;
  unsigned bits;
  BN_GENCB* cb;
  BN_CTX* ctx;
  uint8_t seed[kMaxSeedLen];
  uint8_t buf[kMaxSeedLen];
};

// q from a fresh seed; buf is left at seed + 1. 1 prime, 0 composite, -1 error.
int draw_q(Search& search, BIGNUM* q) {
  uint8_t u[kMaxSeedLen], hash[kMaxSeedLen];
  const std::size_t len = search.qsize;
  if (RAND_bytes(search.seed, len) != 1) {
    std::abort();
  }
  std::memcpy(search.buf, search.seed, len);
  increment(search.buf, len);
  if (!digest(search.seed, len, u, search.md) || !digest(search.buf, len, hash, search.md)) {
    return -1;
  }
  for (std::size_t i = 0; i < len; ++i) {
    u[i] ^= hash[i];
  }
  u[0] |= 0x80;
  u[len - 1] |= 0x01;
  if (BN_bin2bn(u, len, q) == nullptr) {
    return -1;
  }
  return BN_is_prime_fasttest_ex(q, kPrimeChecks, search.ctx, 1, search.cb);
}

// p = 1 mod 2q from the hashes of the seed's successors, for at most
// kMaxCounter candidates. 1 found, 0 not found, -1 error.
int find_p(Search& search, const BIGNUM* q, BIGNUM* p) {
  BN_CTX_start(search.ctx);
  BIGNUM* w = BN_CTX_get(search.ctx);
  BIGNUM* block = BN_CTX_get(search.ctx);
  BIGNUM* x = BN_CTX_get(search.ctx);
  BIGNUM* c = BN_CTX_get(search.ctx);
  BIGNUM* q2 = BN_CTX_get(search.ctx);
  BIGNUM* test = BN_CTX_get(search.ctx);
  const std::size_t len = search.qsize;
  const unsigned n = (search.bits - 1) / 160;
  int found = -1;
  if (test == nullptr || !BN_lshift1(q2, q) || !BN_set_bit(test, static_cast<int>(search.bits - 1))) {
    BN_CTX_end(search.ctx);
    return -1;
  }
  for (int counter = 0;; ++counter) {
    uint8_t hash[kMaxSeedLen];
    BN_zero(w);
    bool ok = true;
    for (unsigned k = 0; ok && k <= n; ++k) {
      increment(search.buf, len);
      ok = digest(search.buf, len, hash, search.md) && BN_bin2bn(hash, len, block) &&
           BN_lshift(block, block, static_cast<int>(k * 8 * len)) && BN_add(w, w, block);
    }
    ok = ok && BN_mask_bits(w, static_cast<int>(search.bits - 1)) && BN_add(x, w, test) &&
         BN_nnmod(c, x, q2, search.ctx) && BN_sub_word(c, 1) && BN_sub(p, x, c);
    if (!ok) {
      break;
    }
    if (BN_cmp(p, test) >= 0) {
      const int prime = BN_is_prime_fasttest_ex(p, kPrimeChecks, search.ctx, 1, search.cb);
      if (prime != 0) {
        found = prime;
        break;
      }
    }
    if (counter + 1 >= kMaxCounter) {
      found = 0;
      break;
    }
    if (!BN_GENCB_call(search.cb, 0, counter + 1)) {
      break;
    }
  }
  BN_CTX_end(search.ctx);
  return found;
}

// g = h^((p - 1) / q) mod p for the first h from 2 with g != 1.
bool find_g(BN_CTX* ctx, const BIGNUM* p, const BIGNUM* q, BIGNUM* g) {
  BN_CTX_start(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* h = BN_CTX_get(ctx);
  BN_MONT_CTX* mont = BN_MONT_CTX_new_for_modulus(p, ctx);
  bool ok = h != nullptr && mont != nullptr && BN_copy(e, p) && BN_sub_word(e, 1) &&
            BN_div(e, nullptr, e, q, ctx) && BN_set_word(h, 2);
  while (ok) {
    ok = BN_mod_exp_mont(g, h, e, p, ctx, mont);
    if (!ok || !BN_is_one(g)) {
      break;
    }
    ok = BN_add_word(h, 1);
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_end(ctx);
  return ok;
}

bool replace_with_copy(BIGNUM** field, const BIGNUM* value) {
  BIGNUM* copy = BN_dup(value);
  if (copy == nullptr) {
    return false;
  }
  BN_free(*field);
  *field = copy;
  return true;
}

}  // namespace

int DSA_generate_parameters_ex(DSA* dsa, unsigned bits, const EVP_MD* md, BN_GENCB* cb) {
  // The seed buffer holds 32 bytes: longer digests are refused before any draw.
  if (bits > qiz::lc::dsa::kMaxModulusBits || md == nullptr || EVP_MD_size(md) > kMaxSeedLen) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  bits = bits < 512 ? 512 : (bits + 63) / 64 * 64;
  qiz::lc::bn::CtxForCall ctx(nullptr);
  if (ctx.get() == nullptr) {
    return 0;
  }
  Search search{md, EVP_MD_size(md), bits, cb, ctx.get(), {}, {}};
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* q = BN_CTX_get(ctx.get());
  BIGNUM* g = BN_CTX_get(ctx.get());
  bool ok = g != nullptr;
  for (int m = 0; ok; ++m) {
    if (!BN_GENCB_call(cb, 0, m)) {
      ok = false;
      break;
    }
    const int q_prime = draw_q(search, q);
    if (q_prime <= 0) {
      ok = q_prime == 0;
      continue;
    }
    ok = BN_GENCB_call(cb, 2, 0) && BN_GENCB_call(cb, 3, 0);
    const int p_found = ok ? find_p(search, q, p) : -1;
    if (p_found == 1) {
      break;
    }
    ok = p_found == 0;
  }
  ok = ok && BN_GENCB_call(cb, 2, 1) && find_g(ctx.get(), p, q, g) && BN_GENCB_call(cb, 3, 1);
  if (ok) {
    // The cached contexts belong to the old numbers.
    BN_MONT_CTX_free(dsa->method_mont_p);
    BN_MONT_CTX_free(dsa->method_mont_q);
    dsa->method_mont_p = nullptr;
    dsa->method_mont_q = nullptr;
    ok = replace_with_copy(&dsa->p, p) && replace_with_copy(&dsa->q, q) && replace_with_copy(&dsa->g, g);
  }
  OPENSSL_cleanse(search.seed, sizeof search.seed);
  OPENSSL_cleanse(search.buf, sizeof search.buf);
  BN_CTX_end(ctx.get());
  return ok;
}
