// Constant-time inversion modulo p by divsteps: 885 steps bring any 384-bit
// input to f = +-1, with S = 2^768, so the result is the Montgomery form of
// the inverse.
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/field.hpp"

namespace qiz::lc::p384 {

namespace {

constexpr int kDivsteps = 885;

// a / 2 mod p: add p when a is odd, then shift the seven-word value right.
Felem felem_half(const Felem& a) {
  const std::uint64_t mask = constant_time_mask_w(a.v[0] & 1);
  Felem s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    s.v[i] = adc(a.v[i], kP[i] & mask, carry);
  }
  for (int i = 0; i < 5; ++i) {
    s.v[i] = (s.v[i] >> 1) | (s.v[i + 1] << 63);
  }
  s.v[5] = (s.v[5] >> 1) | (carry << 63);
  return s;
}

struct InverseField {
  using Elem = Felem;
  static constexpr int kWords = 6;
  static constexpr const std::uint64_t* kModulus = kP;
  static Elem add(const Elem& a, const Elem& b) { return felem_add(a, b); }
  static Elem neg(const Elem& a) { return felem_neg(a); }
  static Elem half(const Elem& a) { return felem_half(a); }
  static Elem select(std::uint64_t mask, const Elem& a, const Elem& b) { return p384::select(mask, a, b); }
};

}  // namespace

void p384_felem_mont_inv(std::uint64_t out[6], const std::uint64_t a[6]) {
  const Felem reduced = subtract_if_not_below(load(a), 0, kP);
  store(out, ec::divstep_inverse<InverseField, kDivsteps>(reduced, load(kRSquared)));
}

}  // namespace qiz::lc::p384
