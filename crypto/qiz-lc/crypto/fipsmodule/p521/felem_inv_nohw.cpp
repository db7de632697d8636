// Constant-time inversion modulo p by divsteps: 1239 steps (21 rounds of
// 59) bring any 521-bit input to f = +-1, well past the 1201 the bound
// asks for. The cofactors are halved at every step, so starting v at 1
// leaves the plain inverse.
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/field.hpp"

namespace qiz::lc::p521 {

namespace {

constexpr int kDivsteps = 1239;

// a / 2 mod p is a rotation right by one bit within the 521 bits, as
// 2^-1 = 2^520 (mod p).
Felem felem_half(const Felem& a) {
  Felem out;
  for (int i = 0; i < 8; ++i) {
    out.v[i] = (a.v[i] >> 1) | (a.v[i + 1] << 63);
  }
  out.v[8] = (a.v[8] >> 1) | ((a.v[0] & 1) << 8);
  return out;
}

struct InverseField {
  using Elem = Felem;
  static constexpr int kWords = 9;
  static constexpr const std::uint64_t* kModulus = kP;
  static Elem add(const Elem& a, const Elem& b) { return felem_add(a, b); }
  static Elem neg(const Elem& a) { return felem_neg(a); }
  static Elem half(const Elem& a) { return felem_half(a); }
  static Elem select(std::uint64_t mask, const Elem& a, const Elem& b) { return p521::select(mask, a, b); }
};

}  // namespace

void p521_felem_inv(std::uint64_t z[9], const std::uint64_t x[9]) {
  store(z, ec::divstep_inverse<InverseField, kDivsteps>(felem_reduce(load(x)), load(p521_felem_one)));
}

}  // namespace qiz::lc::p521
