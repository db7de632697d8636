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

// Reduced below p first (p subtracted when a >= p), then six passes of
// x 2^64 mod p with no multiplication. A pass shifts x < p up one word, y =
// 2^64 x = t 2^384 + low with t the old top word and low < 2^384; as 2^384 =
// p + (2^384 - p), y = t p + t (2^384 - p) + low, and t (2^384 - p) + low <
// 2^193 + 2^384 < 2p, so floor(y / p) is t or t + 1, and q = t + 1 leaves
// y - q p in [-p, p): one masked addition of p makes it fully reduced. When
// t = 2^64 - 1, q stays t: then x < p keeps x's low five words below 2^320 -
// (2^384 - p), so t (2^384 - p) + low < 2^384 - (2^384 - p) = p, the
// quotient is t itself and y - q p already lies in [0, p).
void p384_felem_to_montgomery(std::uint64_t out[6], const std::uint64_t a[6]) {
  Felem x = subtract_if_not_below(load(a), 0, kP);
  for (int pass = 0; pass < 6; ++pass) {
    const std::uint64_t t = x.v[5];
    const Felem low = {{0, x.v[0], x.v[1], x.v[2], x.v[3], x.v[4]}};
    std::uint64_t overflow = 0;
    const std::uint64_t q = adc(t, 1, overflow) - overflow;
    x = subtract_estimated_multiple(low, t, q);
  }
  store(out, x);
}

// The passes leave at most p (the high half is zero), so the `_alt`
// correction makes any input fully reduced (p gives 0).
void p384_felem_from_montgomery(std::uint64_t out[6], const std::uint64_t a[6]) {
  Wide w{};
  for (int i = 0; i < 6; ++i) {
    w.v[i] = a[i];
  }
  store(out, montgomery_reduce_alt(w));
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
