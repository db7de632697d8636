// FIPS 204's algorithms written out plainly, as the oracle for the tuned
// code: values in [0, q) where FIPS 204 has them there, bit strings as
// vectors of bits, SHAKE read a few bytes at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace mldsa_reference {

using qiz::lc::mldsa::kN;
using qiz::lc::mldsa::kQ;
using Coefficients = std::array<std::int64_t, kN>;
using Bytes = std::vector<std::uint8_t>;

inline std::int64_t mod_q(std::int64_t a) { return ((a % kQ) + kQ) % kQ; }

inline std::int64_t pow_mod_q(std::int64_t base, unsigned e) {
  std::int64_t r = 1;
  for (; e != 0; --e) {
    r = r * base % kQ;
  }
  return r;
}

inline unsigned bit_rev8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    r = (r << 1) | ((k >> i) & 1);
  }
  return r;
}

// r mod± alpha: the representative in (-alpha/2, alpha/2].
inline std::int64_t mod_pm(std::int64_t r, std::int64_t alpha) {
  std::int64_t m = ((r % alpha) + alpha) % alpha;
  return m > alpha / 2 ? m - alpha : m;
}

// The NTT by its definition: entry i is w evaluated at zeta^(2 BitRev8(i) + 1).
inline Coefficients ntt(const Coefficients& w) {
  Coefficients out{};
  for (unsigned i = 0; i < kN; ++i) {
    const std::int64_t x = pow_mod_q(1753, 2 * bit_rev8(i) + 1);
    std::int64_t value = 0;
    for (int n = kN - 1; n >= 0; --n) {
      value = (value * x + mod_q(w[n])) % kQ;
    }
    out[i] = value;
  }
  return out;
}

// Product in Zq[X]/(X^256 + 1).
inline Coefficients schoolbook(const Coefficients& a, const Coefficients& b) {
  Coefficients out{};
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kN; ++j) {
      const std::int64_t p = mod_q(a[i]) * mod_q(b[j]) % kQ;
      const int n = (i + j) % kN;
      out[n] = mod_q(i + j < kN ? out[n] + p : out[n] - p);
    }
  }
  return out;
}

struct Parts {
  std::int64_t high;
  std::int64_t low;
};

inline Parts power2round(std::int64_t r) {
  const std::int64_t plus = mod_q(r);
  const std::int64_t low = mod_pm(plus, 1 << 13);
  return {(plus - low) >> 13, low};
}

inline Parts decompose(std::int64_t r, std::int64_t gamma2) {
  const std::int64_t plus = mod_q(r);
  std::int64_t low = mod_pm(plus, 2 * gamma2);
  if (plus - low == kQ - 1) {
    return {0, low - 1};
  }
  return {(plus - low) / (2 * gamma2), low};
}

inline std::int64_t use_hint(int hint, std::int64_t r, std::int64_t gamma2) {
  const std::int64_t m = (kQ - 1) / (2 * gamma2);
  const Parts p = decompose(r, gamma2);
  if (hint == 1 && p.low > 0) {
    return (p.high + 1) % m;
  }
  if (hint == 1 && p.low <= 0) {
    return (p.high - 1 + m) % m;
  }
  return p.high;
}

inline int bit_length(std::int64_t a) {
  int bits = 0;
  for (; a != 0; a >>= 1) {
    ++bits;
  }
  return bits;
}

// BitPack(w, a, b): b - w_i in bitlen(a + b) bits each, bits to bytes
// least significant first.
inline Bytes bit_pack(const Coefficients& w, std::int64_t a, std::int64_t b) {
  const int c = bit_length(a + b);
  std::vector<int> bits;
  for (const std::int64_t wi : w) {
    std::int64_t v = b - wi;
    for (int j = 0; j < c; ++j, v >>= 1) {
      bits.push_back(static_cast<int>(v & 1));
    }
  }
  Bytes out(bits.size() / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bits[i] << (i % 8)));
  }
  return out;
}

inline Coefficients bit_unpack(const Bytes& v, std::int64_t a, std::int64_t b) {
  const int c = bit_length(a + b);
  Coefficients w{};
  for (int i = 0; i < kN; ++i) {
    std::int64_t value = 0;
    for (int j = 0; j < c; ++j) {
      const std::size_t bit = static_cast<std::size_t>(i) * c + j;
      value |= static_cast<std::int64_t>((v[bit / 8] >> (bit % 8)) & 1) << j;
    }
    w[i] = b - value;
  }
  return w;
}

// SimpleBitPack(w, b) is BitPack with a = 0 on -w.
inline Bytes simple_bit_pack(const Coefficients& w, std::int64_t b) {
  Coefficients negated{};
  for (int i = 0; i < kN; ++i) {
    negated[i] = -w[i];
  }
  return bit_pack(negated, b, 0);
}

// A SHAKE stream read a few bytes at a time.
class Xof {
 public:
  Xof(std::size_t rate, const Bytes& input) {
    SHAKE_Init(&ctx_, rate);
    SHAKE_Absorb(&ctx_, input.data(), input.size());
  }
  Bytes read(std::size_t len) {
    Bytes out(len);
    SHAKE_Squeeze(out.data(), &ctx_, len);
    return out;
  }

 private:
  KECCAK1600_CTX ctx_;
};

inline Coefficients rej_ntt_poly(const Bytes& rho) {
  Xof g(SHAKE128_BLOCKSIZE, rho);
  Coefficients a{};
  for (int j = 0; j < kN;) {
    const Bytes s = g.read(3);
    const std::int64_t z = (std::int64_t{s[2] & 127} << 16) | (std::int64_t{s[1]} << 8) | s[0];
    if (z < kQ) {
      a[j++] = z;
    }
  }
  return a;
}

// CoeffFromHalfByte; false for the rejected ones.
inline bool coeff_from_half_byte(unsigned b, int eta, std::int64_t& out) {
  if (eta == 2 && b < 15) {
    out = 2 - static_cast<std::int64_t>(b % 5);
    return true;
  }
  if (eta == 4 && b < 9) {
    out = 4 - static_cast<std::int64_t>(b);
    return true;
  }
  return false;
}

inline Coefficients rej_bounded_poly(const Bytes& rho, int eta) {
  Xof h(SHAKE256_BLOCKSIZE, rho);
  Coefficients a{};
  for (int j = 0; j < kN;) {
    const std::uint8_t z = h.read(1)[0];
    std::int64_t z0 = 0;
    std::int64_t z1 = 0;
    const bool ok0 = coeff_from_half_byte(z % 16, eta, z0);
    const bool ok1 = coeff_from_half_byte(z / 16, eta, z1);
    if (ok0) {
      a[j++] = z0;
    }
    if (ok1 && j < kN) {
      a[j++] = z1;
    }
  }
  return a;
}

// SampleInBall over a byte stream (next_byte gives its next byte).
inline Coefficients sample_in_ball(int tau, const std::function<std::uint8_t()>& next_byte) {
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) {
    h |= std::uint64_t{next_byte()} << (8 * i);
  }
  Coefficients c{};
  for (int i = kN - tau; i < kN; ++i) {
    int j = next_byte();
    while (j > i) {
      j = next_byte();
    }
    c[i] = c[j];
    c[j] = ((h >> (i + tau - kN)) & 1) != 0 ? -1 : 1;
  }
  return c;
}

inline Coefficients sample_in_ball(int tau, const Bytes& c_tilde) {
  Xof h(SHAKE256_BLOCKSIZE, c_tilde);
  return sample_in_ball(tau, [&h] { return h.read(1)[0]; });
}

// One ExpandMask polynomial: BitUnpack of its 18- or 20-bit fields.
inline Coefficients expand_mask_poly(const Bytes& seed, unsigned nonce, std::int64_t gamma1) {
  Bytes input = seed;
  input.push_back(static_cast<std::uint8_t>(nonce));
  input.push_back(static_cast<std::uint8_t>(nonce >> 8));
  Xof h(SHAKE256_BLOCKSIZE, input);
  return bit_unpack(h.read(32 * static_cast<std::size_t>(bit_length(2 * gamma1 - 1))), gamma1 - 1, gamma1);
}

}  // namespace mldsa_reference
