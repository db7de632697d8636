// Constant-time inversion modulo p by batched divsteps: 15 batches of 59,
// 885 steps, bring any 384-bit input to f = +-1. Each batch's matrix, 2^59
// times the steps' own, enters the cofactors with one Montgomery word step,
// 2^-64, so a batch scales them by 2^-5; v starts at 2^843 = 2^768 2^(5 15),
// and the result is the Montgomery form of the inverse.
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/field.hpp"

namespace qiz::lc::p384 {

namespace {

constexpr int kBatches = 15;
// -p^-1 mod 2^64.
constexpr std::uint64_t kMontgomeryFactor = 0x100000001;
// 2^843 mod p.
constexpr Felem kTwoTo843 = {{0, 0xfffff00000000800, 0x00001000000007ff, 0xfffff00000000000, 0x00001000000007ff,
                              0x0000000000000800}};

struct InverseField {
  using Elem = Felem;
  static constexpr int kWords = 6;
  static constexpr const std::uint64_t* kModulus = kP;

  static Elem combine(std::int64_t a, const Elem& x, std::int64_t b, const Elem& y) {
    const ec::SignedWords<6> step =
        ec::montgomery_word_step<6>(ec::widened_combination<6>(a, x, b, y), kP, kMontgomeryFactor);
    return {{step.v[0], step.v[1], step.v[2], step.v[3], step.v[4], step.v[5]}};
  }

  static Elem finish(const Elem& u, std::uint64_t negate) {
    const Felem reduced = subtract_if_not_below(u, 0, kP);
    return p384::select(negate, felem_neg(reduced), reduced);
  }
};

}  // namespace

void p384_felem_mont_inv(std::uint64_t out[6], const std::uint64_t a[6]) {
  const Felem reduced = subtract_if_not_below(load(a), 0, kP);
  store(out, ec::divstep_inverse<InverseField, kBatches>(reduced, kTwoTo843));
}

}  // namespace qiz::lc::p384
