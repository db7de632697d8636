// The field arithmetic with one form on every machine, and the `_alt`
// products.
#include "crypto/qiz-lc/crypto/fipsmodule/p384/field.hpp"

namespace qiz::lc::p384 {

void p384_felem_add(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  store(out, felem_add(load(a), load(b)));
}

void p384_felem_sub(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  store(out, felem_sub(load(a), load(b)));
}

void p384_felem_neg(std::uint64_t out[6], const std::uint64_t a[6]) { store(out, felem_neg(load(a))); }

std::uint64_t p384_felem_nonzero(const std::uint64_t a[6]) { return ~is_zero_mask(load(a)) & 1; }

void p384_felem_mont_mul_alt(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  store(out, SchoolbookField::mul(load(a), load(b)));
}

void p384_felem_mont_sqr_alt(std::uint64_t out[6], const std::uint64_t a[6]) {
  store(out, SchoolbookField::sqr(load(a)));
}

// Reduced below p first, so the product with R^2 is below p R.
void p384_felem_to_montgomery(std::uint64_t out[6], const std::uint64_t a[6]) {
  const Felem reduced = subtract_if_not_below(load(a), 0, kP);
  store(out, SchoolbookField::mul(reduced, load(kRSquared)));
}

void p384_felem_from_montgomery(std::uint64_t out[6], const std::uint64_t a[6]) {
  Wide w{};
  for (int i = 0; i < 6; ++i) {
    w.v[i] = a[i];
  }
  store(out, montgomery_reduce(w));
}

void p384_felem_from_le_bytes(std::uint64_t out[6], const std::uint8_t in[48]) {
  for (int i = 0; i < 6; ++i) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) {
      word = (word << 8) | in[8 * i + b];
    }
    out[i] = word;
  }
}

}  // namespace qiz::lc::p384
