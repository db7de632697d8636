// The RSA key's layout and the library-internal RSA entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/digest.h>
#include <qiz-lc/ex_data.h>
#include <qiz-lc/rsa.h>
#include <qiz-lc/thread.h>

// A blinding factor r kept as r^e and r^-1 in Montgomery form, with the
// scratch pool its holder computes in: warm after the first use, so a
// private operation on a cached slot allocates nothing.
struct BN_BLINDING {
  BIGNUM* A;
  BIGNUM* Ai;
  int counter;  // uses since r was drawn
  BN_CTX* ctx;  // made at the slot's first use; null again after a failure
};

struct rsa_st {
  const RSA_METHOD* meth;
  BIGNUM* n;
  BIGNUM* e;
  BIGNUM* d;
  BIGNUM* p;
  BIGNUM* q;
  BIGNUM* dmp1;
  BIGNUM* dmq1;
  BIGNUM* iqmp;
  RSASSA_PSS_PARAMS* pss_params;
  CRYPTO_EX_DATA ex_data;
  CRYPTO_refcount_t references;
  int flags;
  CRYPTO_MUTEX lock;
  // Built from the numbers on first private use; see rsa_invalidate_key.
  BN_MONT_CTX* mont_n;
  BN_MONT_CTX* mont_p;
  BN_MONT_CTX* mont_q;
  BIGNUM* d_fixed;
  BIGNUM* dmp1_fixed;
  BIGNUM* dmq1_fixed;
  BIGNUM* iqmp_mont;
  std::size_t num_blindings;
  BN_BLINDING** blindings;
  std::uint8_t* blindings_inuse;
  std::uint64_t blinding_fork_generation;
  unsigned private_key_frozen : 1;
};

extern "C" {
// Drops every value derived from the key's numbers; called before they change.
void rsa_invalidate_key(RSA* rsa) QIZ_LC_SYMBOL(rsa_invalidate_key);
// The checks every public-key operation makes.
int rsa_check_public_key(const RSA* rsa) QIZ_LC_SYMBOL(rsa_check_public_key);
std::size_t rsa_modulus_size(const RSA* rsa) QIZ_LC_SYMBOL(rsa_modulus_size);

BN_BLINDING* BN_BLINDING_new(void) QIZ_LC_SYMBOL(BN_BLINDING_new);
void BN_BLINDING_free(BN_BLINDING* blinding) QIZ_LC_SYMBOL(BN_BLINDING_free);
// The next use draws a new factor.
void BN_BLINDING_invalidate(BN_BLINDING* blinding) QIZ_LC_SYMBOL(BN_BLINDING_invalidate);
// x = x r^e mod N, drawing r every 32nd use and squaring it otherwise.
int BN_BLINDING_convert(BIGNUM* x, BN_BLINDING* blinding, const BIGNUM* e, const BN_MONT_CTX* mont, BN_CTX* ctx)
    QIZ_LC_SYMBOL(BN_BLINDING_convert);
// x = x r^-1 mod N.
int BN_BLINDING_invert(BIGNUM* x, const BN_BLINDING* blinding, const BN_MONT_CTX* mont, BN_CTX* ctx)
    QIZ_LC_SYMBOL(BN_BLINDING_invert);

// MGF1 (RFC 8017 B.2.1) of seed into len bytes of out.
int PKCS1_MGF1(uint8_t* out, std::size_t len, const uint8_t* seed, std::size_t seed_len, const EVP_MD* md)
    QIZ_LC_SYMBOL(PKCS1_MGF1);
// DigestInfo || digest for hash_nid; *is_alloced says whether the caller
// frees *out_msg (NID_md5_sha1 hands back digest itself).
int RSA_add_pkcs1_prefix(uint8_t** out_msg, std::size_t* out_msg_len, int* is_alloced, int hash_nid,
                         const uint8_t* digest, std::size_t digest_len) QIZ_LC_SYMBOL(RSA_add_pkcs1_prefix);
int RSA_padding_add_PKCS1_type_1(uint8_t* to, std::size_t to_len, const uint8_t* from, std::size_t from_len)
    QIZ_LC_SYMBOL(RSA_padding_add_PKCS1_type_1);
// For public signature blocks: not constant time.
int RSA_padding_check_PKCS1_type_1(uint8_t* out, std::size_t* out_len, std::size_t max_out, const uint8_t* from,
                                   std::size_t from_len) QIZ_LC_SYMBOL(RSA_padding_check_PKCS1_type_1);
int RSA_padding_add_PKCS1_type_2(uint8_t* to, std::size_t to_len, const uint8_t* from, std::size_t from_len)
    QIZ_LC_SYMBOL(RSA_padding_add_PKCS1_type_2);
// Decided in constant time; one reason for every malformation.
int RSA_padding_check_PKCS1_type_2(uint8_t* out, std::size_t* out_len, std::size_t max_out, const uint8_t* from,
                                   std::size_t from_len) QIZ_LC_SYMBOL(RSA_padding_check_PKCS1_type_2);
int RSA_padding_add_none(uint8_t* to, std::size_t to_len, const uint8_t* from, std::size_t from_len)
    QIZ_LC_SYMBOL(RSA_padding_add_none);

int rsa_verify_raw_no_self_test(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out, const uint8_t* in,
                                std::size_t in_len, int padding) QIZ_LC_SYMBOL(rsa_verify_raw_no_self_test);
// Pads (RSA_PKCS1_PADDING type 1 or RSA_NO_PADDING) and runs the private transform.
int rsa_default_sign_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out, const uint8_t* in,
                         std::size_t in_len, int padding) QIZ_LC_SYMBOL(rsa_default_sign_raw);
// The method's sign_raw hook, else rsa_default_sign_raw.
int rsa_sign_raw_no_self_test(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out, const uint8_t* in,
                              std::size_t in_len, int padding) QIZ_LC_SYMBOL(rsa_sign_raw_no_self_test);
int rsa_sign_no_self_test(int hash_nid, const uint8_t* digest, std::size_t digest_len, uint8_t* out, unsigned* out_len,
                          RSA* rsa) QIZ_LC_SYMBOL(rsa_sign_no_self_test);
// One of the method's raw hooks: lengths above INT_MAX are refused, and a
// negative result is a failure with *out_len 0.
using RsaRawHook = int (*)(int len, const uint8_t* in, uint8_t* out, RSA* rsa, int padding);
int rsa_call_raw_hook(RsaRawHook hook, RSA* rsa, std::size_t* out_len, uint8_t* out, const uint8_t* in,
                      std::size_t in_len, int padding) QIZ_LC_SYMBOL(rsa_call_raw_hook);
// out = in^e mod n for the len-byte big-endian in, which must be below n.
int rsa_public_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len)
    QIZ_LC_SYMBOL(rsa_public_transform);

// Builds the Montgomery contexts and fixed-width exponents once per key.
int rsa_freeze_private_key(RSA* rsa, BN_CTX* ctx) QIZ_LC_SYMBOL(rsa_freeze_private_key);
// out = in^d mod n, both len (the modulus's byte length) big-endian bytes.
int rsa_default_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len)
    QIZ_LC_SYMBOL(rsa_default_private_transform);
// The method's transform hook, else the built-in one.
int rsa_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len)
    QIZ_LC_SYMBOL(rsa_private_transform);
int rsa_private_transform_no_self_test(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len)
    QIZ_LC_SYMBOL(rsa_private_transform_no_self_test);
// A free blinding of the key's cache, marked in use, with its index; index
// kMaxBlindingsPerRsa means an uncached one. Null on allocation failure.
BN_BLINDING* rsa_blinding_get(RSA* rsa, std::size_t* out_index) QIZ_LC_SYMBOL(rsa_blinding_get);
void rsa_blinding_release(RSA* rsa, BN_BLINDING* blinding, std::size_t index) QIZ_LC_SYMBOL(rsa_blinding_release);
}

inline constexpr std::size_t kMaxBlindingsPerRsa = 1024;
// The MD5 and SHA-1 digests side by side, signed without a DigestInfo.
inline constexpr std::size_t kMd5Sha1Length = 36;

namespace qiz::lc::rsa {
// The lower bound of primes of prime_bits bits: floor(2^(prime_bits - 1) *
// sqrt(2)) up to 2048 bits, rounded up above so that no prime that passes is
// too small.
bool scaled_sqrt2(BIGNUM* out, int prime_bits);
// Random bytes for padding; a failing generator ends the process.
void draw_random(uint8_t* out, std::size_t len);
// Whether the calling thread's last built-in transform took the CRT path.
bool rsa_last_transform_used_crt();
}  // namespace qiz::lc::rsa
