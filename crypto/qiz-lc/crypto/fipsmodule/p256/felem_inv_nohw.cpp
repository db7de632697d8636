// Constant-time inversion modulo p by batched divsteps: 10 batches of 59,
// 590 steps, bring any 256-bit input to f = +-1. Each batch's matrix, 2^59
// times the steps' own, enters the cofactors with one Montgomery word step,
// 2^-64, so a batch scales them by 2^-5; v starts at 2^562 = 2^512 2^(5 10),
// and the result is the Montgomery form of the inverse.
#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p256/field.hpp"

namespace qiz::lc::p256 {

namespace {

constexpr int kBatches = 10;
// -p^-1 mod 2^64: p is -1 modulo 2^64.
constexpr std::uint64_t kMontgomeryFactor = 1;
// 2^562 mod p.
constexpr Felem kTwoTo562 = {{0x000c000000140000, 0xffe8000000000000, 0xfffbffffffefffff, 0x000bffffffebffff}};

struct InverseField {
  using Elem = Felem;
  static constexpr int kWords = 4;
  static constexpr const std::uint64_t* kModulus = kP;

  static Elem combine(std::int64_t a, const Elem& x, std::int64_t b, const Elem& y) {
    const ec::SignedWords<4> step =
        ec::montgomery_word_step<4>(ec::widened_combination<4>(a, x, b, y), kP, kMontgomeryFactor);
    return {{step.v[0], step.v[1], step.v[2], step.v[3]}};
  }

  static Elem finish(const Elem& u, std::uint64_t negate) {
    const Felem reduced = subtract_if_not_below(u, 0, kP);
    return p256::select(negate, felem_neg(reduced), reduced);
  }
};

}  // namespace

void p256_felem_mont_inv(std::uint64_t z[4], const std::uint64_t a[4]) {
  const Felem reduced = subtract_if_not_below(load(a), 0, kP);
  store(z, ec::divstep_inverse<InverseField, kBatches>(reduced, kTwoTo562));
}

}  // namespace qiz::lc::p256
