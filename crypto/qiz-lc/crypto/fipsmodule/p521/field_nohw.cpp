// The field arithmetic with one form on every machine, the `_alt`
// products, the scalar reduction and the byte conversions.
#include "crypto/qiz-lc/crypto/fipsmodule/p521/field.hpp"

namespace qiz::lc::p521 {

namespace {

// c = 2^521 - n, 259 bits.
constexpr std::uint64_t kOrderComplement[5] = {0x449048e16ec79bf7, 0xc44a36477663b851, 0x8033feb708f65a2f,
                                               0xae79787c40d06994, 0x0000000000000005};

}  // namespace

void p521_felem_add(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]) {
  store(z, felem_add(load(x), load(y)));
}

void p521_felem_sub(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]) {
  store(z, felem_sub(load(x), load(y)));
}

void p521_felem_neg(std::uint64_t z[9], const std::uint64_t x[9]) { store(z, felem_neg(load(x))); }

std::uint64_t p521_felem_nz(const std::uint64_t x[9]) { return or_words(load(x)); }

void p521_felem_mul_alt(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]) {
  store(z, SchoolbookField::mul(load(x), load(y)));
}

void p521_felem_sqr_alt(std::uint64_t z[9], const std::uint64_t x[9]) { store(z, SchoolbookField::sqr(load(x))); }

void p521_felem_reduce(std::uint64_t z[9], const std::uint64_t x[9]) { store(z, felem_reduce(load(x))); }

// With x = h 2^521 + l and q = h + 1: r = l + q c is x - q n + 2^521, so
// r - 2^521 when r reaches 2^521, else r - c = x - h n; both below n.
void p521_scalar_reduce(std::uint64_t z[9], const std::uint64_t x[9]) {
  const Felem in = load(x);
  const std::uint64_t q = (in.v[8] >> 9) + 1;
  Felem r = low_bits(in);
  std::uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    const crypto_dword_t t = static_cast<crypto_dword_t>(q) * kOrderComplement[i] + r.v[i] + carry;
    r.v[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  for (int i = 5; i < 9; ++i) {
    r.v[i] = adc(r.v[i], 0, carry);
  }
  const std::uint64_t reached = constant_time_mask_w(r.v[8] >> 9);
  Felem less_c;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 9; ++i) {
    less_c.v[i] = sbb(r.v[i], i < 5 ? kOrderComplement[i] : 0, borrow);
  }
  store(z, low_bits(select(reached, r, less_c)));
}

void p521_felem_from_le_bytes(std::uint64_t z[9], const std::uint8_t b[66]) {
  std::uint64_t words[9] = {};
  for (int i = 0; i < 66; ++i) {
    words[i / 8] |= static_cast<std::uint64_t>(b[i]) << (8 * (i % 8));
  }
  for (int i = 0; i < 9; ++i) {
    z[i] = words[i];
  }
}

void p521_felem_to_le_bytes(std::uint8_t b[66], const std::uint64_t x[9]) {
  std::uint8_t bytes[66];
  for (int i = 0; i < 66; ++i) {
    bytes[i] = static_cast<std::uint8_t>(x[i / 8] >> (8 * (i % 8)));
  }
  for (int i = 0; i < 66; ++i) {
    b[i] = bytes[i];
  }
}

}  // namespace qiz::lc::p521
