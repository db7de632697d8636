// Constant-time inversion modulo p by batched divsteps: 21 batches of 59,
// 1239 steps, bring any 521-bit input to f = +-1, well past the 1201 the
// bound asks for. The cofactors take each batch's matrix as it is, 2^59
// times the steps' own, so v starts at 2^-1239 = 2^324 (2^521 = 1 mod p).
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/field.hpp"

namespace qiz::lc::p521 {

namespace {

constexpr int kBatches = 21;
constexpr Felem kTwoTo324 = {{0, 0, 0, 0, 0, 16, 0, 0, 0}};

struct InverseField {
  using Elem = Felem;
  static constexpr int kWords = 9;
  static constexpr const std::uint64_t* kModulus = kP;

  // a x + b y = q 2^521 + r = r + q (mod p), with p added when that is
  // negative: below 2^522 for x and y below 2^522.
  static Elem combine(std::int64_t a, const Elem& x, std::int64_t b, const Elem& y) {
    const ec::SignedWords<10> t = ec::widened_combination<9>(a, x, b, y);
    const std::uint64_t q = (t.v[8] >> 9) | (t.v[9] << 55);
    const std::uint64_t q_sign = ec::sign_mask(static_cast<std::int64_t>(q));
    Elem sum;
    std::uint64_t carry = 0;
    sum.v[0] = adc(t.v[0], q, carry);
    for (int i = 1; i < 8; ++i) {
      sum.v[i] = adc(t.v[i], q_sign, carry);
    }
    sum.v[8] = adc(t.v[8] & kTopMask, q_sign, carry);
    const std::uint64_t negative = ec::sign_mask(static_cast<std::int64_t>(sum.v[8]));
    carry = 0;
    for (int i = 0; i < 9; ++i) {
      sum.v[i] = adc(sum.v[i], kP[i] & negative, carry);
    }
    return sum;
  }

  static Elem finish(const Elem& u, std::uint64_t negate) {
    const Felem reduced = felem_reduce(u);
    return p521::select(negate, felem_neg(reduced), reduced);
  }
};

}  // namespace

void p521_felem_inv(std::uint64_t z[9], const std::uint64_t x[9]) {
  store(z, ec::divstep_inverse<InverseField, kBatches>(felem_reduce(load(x)), kTwoTo324));
}

}  // namespace qiz::lc::p521
