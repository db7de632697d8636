// P-224's, P-256's, P-384's and P-521's methods, the P-384 and P-521 plain twins, the P-384
// conversions into and out of Montgomery form, the P-384 and P-521 field
// inversions, and the generic curve method's multiplications (one point,
// the generator, the Booth-recoded sum of three, the comb) with
// scalar and point secret, the scalar inversion modulo n and the affine
// conversion of a secret point, on a curve of the generic method and on a
// generic copy of P-521 (its width); then ECDSA signing with the private key and nonce secret,
// ECDH with the private key secret, and the key check's pairwise test.
#include <qiz-lc/ec.h>
#include <qiz-lc/ecdh.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_key_internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ecdsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/karatsuba_field.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {

namespace {

namespace e = qiz::lc::ec;

void check_group(const EC_GROUP* group) {
  EC_JACOBIAN point;
  e::ec_GFp_mont_dbl(group, &point, &group->generator.raw);
  EC_PRECOMP comb;
  (void)e::ec_GFp_mont_init_precomp(group, &comb, &point);
  EC_SCALAR scalar{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(group->order.N.width); i++) {
    scalar.words[i] = 0x0123456789abcdef * (i + 1);
  }
  scalar.words[group->order.N.width - 1] >>= 8;  // below n
  secret(point);
  secret(comb);
  secret(scalar);

  EC_JACOBIAN out;
  group->meth->mul(group, &out, &point, &scalar);
  group->meth->mul_base(group, &out, &scalar);
  group->meth->mul_batch(group, &out, &point, &scalar, &point, &scalar, nullptr, nullptr);
  group->meth->mul_batch(group, &out, &point, &scalar, &group->generator.raw, &scalar, &point,
                         &scalar);
  group->meth->mul_precomp(group, &out, &comb, &scalar, &comb, &scalar, nullptr, nullptr);

  EC_SCALAR inverse;
  group->meth->scalar_inv0_montgomery(group, &inverse, &scalar);

  EC_FELEM x, y;
  (void)group->meth->point_get_affine_coordinates(group, &point, &x, &y);
}

EC_KEY* generated_key(const EC_GROUP* group) {
  EC_KEY* key = EC_KEY_new();
  if (key == nullptr || !EC_KEY_set_group(key, group) || !EC_KEY_generate_key(key)) {
    EC_KEY_free(key);
    return nullptr;
  }
  return key;
}

void check_keys(const EC_GROUP* group) {
  EC_KEY* own = generated_key(group);
  EC_KEY* peer = generated_key(group);
  if (own == nullptr || peer == nullptr) {
    return;
  }
  EC_SCALAR& d = own->priv_key->scalar;
  secret(d);
  (void)EC_KEY_check_key(own);

  EC_SCALAR k{};
  k.words[0] = 0x0123456789abcdef;
  k.words[1] = 0xfedcba9876543210;
  secret(k);
  const std::uint8_t digest[32] = {1, 2, 3};
  int retry;
  ECDSA_SIG_free(qiz::lc::ecdsa::ecdsa_sign_with_nonce(group, &retry, &d, &k, digest, sizeof digest));

  std::uint8_t shared[EC_MAX_BYTES];
  std::size_t shared_len = sizeof shared;
  (void)ECDH_compute_shared_secret(shared, &shared_len, EC_KEY_get0_public_key(peer), own);
  public_now(d);
  EC_KEY_free(peer);
  EC_KEY_free(own);
}

// A curve's own method: the variable-point and fixed-base multiplications,
// the scalar inverse and the affine conversion (Z secret), on the portable
// code.
void check_own_method(const EC_GROUP* group) {
  EC_JACOBIAN point;
  group->meth->dbl(group, &point, &group->generator.raw);
  EC_SCALAR scalar{};
  const std::size_t width = static_cast<std::size_t>(group->order.N.width);
  for (std::size_t i = 0; i < width; i++) {
    scalar.words[i] = 0x0123456789abcdef * (i + 1);
  }
  scalar.words[width - 1] >>= 8;
  secret(point);
  secret(scalar);

  EC_JACOBIAN out;
  group->meth->mul(group, &out, &point, &scalar);
  group->meth->mul_base(group, &out, &scalar);
  EC_SCALAR inverse;
  group->meth->scalar_inv0_montgomery(group, &inverse, &scalar);
  EC_FELEM x, y;
  (void)group->meth->point_get_affine_coordinates(group, &point, &x, &y);
}

// P-384's field inversion on its own, the input secret.
void check_p384_inverse() {
  std::uint64_t a[6] = {1, 2, 3, 4, 5, 6}, out[6];
  secret(a);
  qiz::lc::p384::p384_felem_mont_inv(out, a);
}

// P-384's conversions into and out of Montgomery form and its plain twins'
// field products (on AArch64 the routines, elsewhere the same kernel), each
// ending in its own correction, secret operands.
void check_p384_field() {
  namespace p = qiz::lc::p384;
  p::Felem a = {{1, 2, 3, 4, 5, 6}}, b = {{~0ull, 2, ~0ull, 4, ~0ull, ~0ull}};
  secret(a);
  secret(b);
  p::Felem out = p::KaratsubaField::mul(a, b);
  out = p::KaratsubaField::sqr(out);
  p::p384_felem_to_montgomery(out.v, out.v);
  p::p384_felem_from_montgomery(out.v, out.v);
#if defined(__aarch64__)
  p::p384_felem_mont_mul(out.v, a.v, b.v);
  p::p384_felem_mont_sqr(out.v, out.v);
#endif
  public_now(out);
}

// P-521's field inversion on its own, the input secret.
void check_p521_inverse() {
  std::uint64_t a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, out[9];
  secret(a);
  qiz::lc::p521::p521_felem_inv(out, a);
}

// The plain twins' field products, secret operands: on AArch64 the routines
// (the method above runs them too when the word picks them), elsewhere the
// same kernel with its vector pairs on the scalar multiplier.
void check_p521_twins() {
  namespace p = qiz::lc::p521;
  p::Felem a = {{1, 2, 3, 4, 5, 6, 7, 8, 9}}, b = {{~0ull, 2, ~0ull, 4, ~0ull, 6, ~0ull, 8, 0x1ff}};
  secret(a);
  secret(b);
  p::Felem out = p::KaratsubaField::mul(a, b);
  out = p::KaratsubaField::sqr(out);
#if defined(__aarch64__)
  std::uint64_t point[27], scalar[9] = {0x0123456789abcdef, 1, 2, 3, 4, 5, 6, 7, 0x100};
  for (int i = 0; i < 9; ++i) {
    point[i] = a.v[i];
    point[9 + i] = b.v[i];
    point[18 + i] = out.v[i];
  }
  secret(scalar);
  p::p521_felem_mul(out.v, a.v, b.v);
  p::p521_felem_sqr(out.v, a.v);
  p::p521_jacobian_double(point, point);
  p::p521_jacobian_scalar_mul(point, scalar, point);
#endif
  public_now(out);
}

// The generic method at P-521's width.
void check_generic_p521() {
  EC_GROUP* group = e::ec_group_new_generic_copy(EC_group_p521());
  if (group != nullptr) {
    check_group(group);
  }
  EC_GROUP_free(group);
}

}  // namespace

void check_ec() {
  check_own_method(EC_group_p224());
  check_own_method(EC_group_p256());
  check_own_method(EC_group_p384());
  check_p384_inverse();
  check_p384_field();
  check_own_method(EC_group_p521());
  check_p521_inverse();
  check_p521_twins();
  check_group(EC_group_secp256k1());
  check_group(EC_group_brainpoolP320r1());
  check_generic_p521();
  check_keys(EC_group_p256());
  check_keys(EC_group_p384());
  check_keys(EC_group_secp256k1());
  check_keys(EC_group_p521());
}

}  // namespace qiz_lc_constant_time
