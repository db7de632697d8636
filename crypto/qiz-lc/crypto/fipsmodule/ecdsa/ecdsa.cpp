// ECDSA signing with a nonce drawn from fresh randomness mixed with the key
// and the digest, and verification of public values in variable time.
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_key_internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ecdsa/internal.hpp"

using namespace qiz::lc::ec;

namespace qiz::lc::ecdsa {

namespace {

constexpr int kMaxSignAttempts = 33;

std::size_t order_words(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

// Secret-derived scratch of one signing attempt, wiped however it ends.
struct SigningScratch {
  EC_JACOBIAN point;
  EC_SCALAR s;
  EC_SCALAR k_inv;
  ~SigningScratch() { OPENSSL_cleanse(this, sizeof *this); }
};

// H = SHA-512(d's words, least significant byte first, || digest); its
// first 32 bytes go into every nonce draw.
void nonce_additional_data(std::uint8_t out[SHA512_DIGEST_LENGTH], const EC_GROUP* group, const EC_SCALAR* priv_key,
                           const std::uint8_t* digest, std::size_t digest_len) {
  std::uint8_t words[EC_MAX_WORDS * 8];
  const std::size_t num = order_words(group);
  for (std::size_t i = 0; i < num; i++) {
    for (std::size_t j = 0; j < 8; j++) {
      words[8 * i + j] = static_cast<std::uint8_t>(priv_key->words[i] >> (8 * j));
    }
  }
  SHA512_CTX sha;
  SHA512_Init(&sha);
  SHA512_Update(&sha, words, num * 8);
  SHA512_Update(&sha, digest, digest_len);
  SHA512_Final(out, &sha);
  OPENSSL_cleanse(words, sizeof words);
  OPENSSL_cleanse(&sha, sizeof sha);
}

}  // namespace

void digest_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const std::uint8_t* digest, std::size_t digest_len) {
  const std::size_t num = order_words(group);
  const std::size_t bits = BN_num_bits(&group->order.N);
  const std::size_t len = digest_len < (bits + 7) / 8 ? digest_len : (bits + 7) / 8;
  *out = {};
  bn::bn_big_endian_to_words(out->words, num, digest, len);
  if (8 * len > bits) {
    bn::bn_rshift_words(out->words, out->words, static_cast<unsigned>(8 - (bits & 7)), num);
  }
  BN_ULONG tmp[EC_MAX_WORDS];
  bn::bn_reduce_once_in_place(out->words, 0, group->order.N.d, tmp, num);
}

ECDSA_SIG* ecdsa_sign_with_nonce(const EC_GROUP* group, int* out_retry, const EC_SCALAR* priv_key, const EC_SCALAR* k,
                                 const std::uint8_t* digest, std::size_t digest_len) {
  *out_retry = 0;
  if (EC_GROUP_order_bits(group) < 160) {
    OPENSSL_PUT_ERROR(ECDSA, ECDSA_R_INVALID_GROUP_ORDER);
    return nullptr;
  }
  SigningScratch scratch;
  EC_SCALAR r;
  if (!ec_point_mul_scalar_base(group, &scratch.point, k) ||
      !ec_get_x_coordinate_as_scalar(group, &r, &scratch.point)) {
    return nullptr;
  }
  // r is part of the signature.
  declassify(&r, sizeof r);
  if (ec_scalar_is_zero(group, &r)) {
    *out_retry = 1;
    return nullptr;
  }
  // s = (m + r d) / k, with s holding secrets until the last step.
  EC_SCALAR m;
  ec_scalar_to_montgomery(group, &scratch.s, &r);
  ec_scalar_mul_montgomery(group, &scratch.s, &scratch.s, priv_key);
  digest_to_scalar(group, &m, digest, digest_len);
  ec_scalar_add(group, &scratch.s, &scratch.s, &m);
  ec_scalar_inv0_montgomery(group, &scratch.k_inv, k);
  ec_scalar_from_montgomery(group, &scratch.k_inv, &scratch.k_inv);
  ec_scalar_mul_montgomery(group, &scratch.s, &scratch.s, &scratch.k_inv);
  declassify(&scratch.s, sizeof scratch.s);
  if (ec_scalar_is_zero(group, &scratch.s)) {
    *out_retry = 1;
    return nullptr;
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr || !bn::bn_set_words(sig->r, r.words, order_words(group)) ||
      !bn::bn_set_words(sig->s, scratch.s.words, order_words(group))) {
    ECDSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

ECDSA_SIG* ecdsa_sign_no_self_test(const std::uint8_t* digest, std::size_t digest_len, const EC_KEY* key) {
  const EC_GROUP* group = key->group;
  if (group == nullptr || key->priv_key == nullptr) {
    OPENSSL_PUT_ERROR(ECDSA, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  const EC_SCALAR* priv_key = &key->priv_key->scalar;
  std::uint8_t additional[SHA512_DIGEST_LENGTH];
  nonce_additional_data(additional, group, priv_key, digest, digest_len);
  EC_SCALAR k;
  ECDSA_SIG* sig = nullptr;
  int retry = 1;
  for (int attempt = 0; attempt < kMaxSignAttempts && retry; attempt++) {
    if (!ec_random_nonzero_scalar(group, &k, additional)) {
      retry = 0;
      break;
    }
    sig = ecdsa_sign_with_nonce(group, &retry, priv_key, &k, digest, digest_len);
    if (sig != nullptr) {
      break;
    }
  }
  if (sig == nullptr && retry) {
    OPENSSL_PUT_ERROR(ECDSA, ECDSA_R_TOO_MANY_ITERATIONS);
  }
  OPENSSL_cleanse(&k, sizeof k);
  OPENSSL_cleanse(additional, sizeof additional);
  return sig;
}

int ecdsa_do_verify_no_self_test(const std::uint8_t* digest, std::size_t digest_len, const ECDSA_SIG* sig,
                                 const EC_KEY* key) {
  // A key-layer context made without a key verifies with no key at all.
  const EC_GROUP* group = key == nullptr ? nullptr : key->group;
  if (group == nullptr || key->pub_key == nullptr || sig == nullptr) {
    OPENSSL_PUT_ERROR(ECDSA, ECDSA_R_MISSING_PARAMETERS);
    return 0;
  }
  EC_SCALAR r, s, s_inv_mont, m, u1, u2;
  if (BN_is_zero(sig->r) || !ec_bignum_to_scalar(group, &r, sig->r) || BN_is_zero(sig->s) ||
      !ec_bignum_to_scalar(group, &s, sig->s)) {
    OPENSSL_PUT_ERROR(ECDSA, ECDSA_R_BAD_SIGNATURE);
    return 0;
  }
  if (!ec_scalar_to_montgomery_inv_vartime(group, &s_inv_mont, &s)) {
    OPENSSL_PUT_ERROR(ECDSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // u1 = m / s and u2 = r / s, out of Montgomery form by the product.
  digest_to_scalar(group, &m, digest, digest_len);
  ec_scalar_mul_montgomery(group, &u1, &m, &s_inv_mont);
  ec_scalar_mul_montgomery(group, &u2, &r, &s_inv_mont);
  EC_JACOBIAN point;
  if (!ec_point_mul_scalar_public(group, &point, &u1, &key->pub_key->raw, &u2)) {
    OPENSSL_PUT_ERROR(ECDSA, ERR_R_EC_LIB);
    return 0;
  }
  if (!ec_cmp_x_coordinate(group, &point, &r)) {
    OPENSSL_PUT_ERROR(ECDSA, ECDSA_R_MISMATCHED_SIGNATURE);
    return 0;
  }
  return 1;
}

}  // namespace qiz::lc::ecdsa

using namespace qiz::lc::ecdsa;

ECDSA_SIG* ECDSA_do_sign(const uint8_t* digest, size_t digest_len, const EC_KEY* key) {
  if (key->ecdsa_meth != nullptr && key->ecdsa_meth->sign_sig != nullptr) {
    return key->ecdsa_meth->sign_sig(digest, static_cast<int>(digest_len), nullptr, nullptr, const_cast<EC_KEY*>(key));
  }
  return ecdsa_sign_no_self_test(digest, digest_len, key);
}

int ECDSA_sign(int type, const uint8_t* digest, size_t digest_len, uint8_t* sig, unsigned int* sig_len,
               const EC_KEY* key) {
  if (key->ecdsa_meth != nullptr && key->ecdsa_meth->sign != nullptr) {
    return key->ecdsa_meth->sign(type, digest, static_cast<int>(digest_len), sig, sig_len, nullptr, nullptr,
                                 const_cast<EC_KEY*>(key));
  }
  ECDSA_SIG* pair = ECDSA_do_sign(digest, digest_len, key);
  if (pair == nullptr) {
    *sig_len = 0;
    return 0;
  }
  CBB cbb;
  std::size_t len;
  const int ok =
      CBB_init_fixed(&cbb, sig, ECDSA_size(key)) && ECDSA_SIG_marshal(&cbb, pair) && CBB_finish(&cbb, nullptr, &len);
  ECDSA_SIG_free(pair);
  if (!ok) {
    OPENSSL_PUT_ERROR(ECDSA, ECDSA_R_ENCODE_ERROR);
    *sig_len = 0;
    return 0;
  }
  *sig_len = static_cast<unsigned>(len);
  return 1;
}

int ECDSA_do_verify(const uint8_t* digest, size_t digest_len, const ECDSA_SIG* sig, const EC_KEY* key) {
  return ecdsa_do_verify_no_self_test(digest, digest_len, sig, key);
}

int ECDSA_verify(int, const uint8_t* digest, size_t digest_len, const uint8_t* sig, size_t sig_len, const EC_KEY* key) {
  ECDSA_SIG* pair = ECDSA_SIG_from_bytes(sig, sig_len);
  if (pair == nullptr) {
    return 0;
  }
  // Only the one DER encoding of the pair counts, so a signature cannot be
  // altered into another accepted byte string.
  std::uint8_t* der = nullptr;
  std::size_t der_len = 0;
  int ok = ECDSA_SIG_to_bytes(&der, &der_len, pair) && der_len == sig_len && CRYPTO_memcmp(der, sig, sig_len) == 0;
  if (!ok) {
    OPENSSL_PUT_ERROR(ECDSA, ERR_R_INTERNAL_ERROR);
  } else {
    ok = ECDSA_do_verify(digest, digest_len, pair, key);
  }
  OPENSSL_free(der);
  ECDSA_SIG_free(pair);
  return ok;
}
