// Constant-time inversion modulo p by divsteps: 590 steps bring any 256-bit
// input to f = +-1, with S = 2^512.
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p256/field.hpp"

namespace qiz::lc::p256 {

namespace {

constexpr int kDivsteps = 590;
// 2^512 mod p.
constexpr std::uint64_t kRSquared[4] = {0x0000000000000003, 0xfffffffbffffffff, 0xfffffffffffffffe,
                                        0x00000004fffffffd};

struct InverseField {
  using Elem = Felem;
  static constexpr int kWords = 4;
  static constexpr const std::uint64_t* kModulus = kP;
  static Elem add(const Elem& a, const Elem& b) { return felem_add(a, b); }
  static Elem neg(const Elem& a) { return felem_neg(a); }
  static Elem half(const Elem& a) { return felem_half(a); }
  static Elem select(std::uint64_t mask, const Elem& a, const Elem& b) { return p256::select(mask, a, b); }
};

}  // namespace

void p256_felem_mont_inv(std::uint64_t z[4], const std::uint64_t a[4]) {
  const Felem reduced = subtract_if_not_below(load(a), 0, kP);
  store(z, ec::divstep_inverse<InverseField, kDivsteps>(reduced, load(kRSquared)));
}

}  // namespace qiz::lc::p256
