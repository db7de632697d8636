// Inversion by batched divsteps (see ec/divstep_inverse.hpp): 590 steps,
// enough for any input below 2^256, as 10 batches of 59. The cofactors take
// each batch's matrix modulo p as it is, 2^59 times the steps' own, so v
// starts at 2^-590, which pays for the 590 halvings up front.
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"

namespace qiz::lc::curve25519 {
namespace {

constexpr int kBatches = 10;

// 2^-590 mod p.
constexpr fe25519 kInverseOfTwoTo590 = {
    {0xa0f99e2375022099, 0xa8c68f3f1d132595, 0x6c6c893805ac5242, 0x276508b241770615}};

// m as a field element.
fe25519 to_field(std::int64_t m) {
  const std::uint64_t sign = ec::sign_mask(m);
  const std::uint64_t size = ec::magnitude(m, sign);
  const fe25519 positive = {{size, 0, 0, 0}};
  const fe25519 negative = {{kFieldPrime.v[0] - size, kFieldPrime.v[1], kFieldPrime.v[2], kFieldPrime.v[3]}};
  return fe25519_select(sign, negative, positive);
}

struct InverseField {
  using Elem = fe25519;
  static constexpr int kWords = 4;
  static constexpr const std::uint64_t* kModulus = kFieldPrime.v;

  // a x + b y modulo p, loose.
  static Elem combine(std::int64_t a, const Elem& x, std::int64_t b, const Elem& y) {
    return fe25519_add(PortableField::mul(to_field(a), x), PortableField::mul(to_field(b), y));
  }

  static Elem finish(const Elem& u, std::uint64_t negate) {
    const fe25519 result = fe25519_canonical(u);
    const fe25519 negated = fe25519_canonical(fe25519_sub(fe25519{{0, 0, 0, 0}}, result));
    return fe25519_select(negate, negated, result);
  }
};

}  // namespace

fe25519 fe25519_inv(const fe25519& a) {
  return ec::divstep_inverse<InverseField, kBatches>(fe25519_canonical(a), kInverseOfTwoTo590);
}

}  // namespace qiz::lc::curve25519
