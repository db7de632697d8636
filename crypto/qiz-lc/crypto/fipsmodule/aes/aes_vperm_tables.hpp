// The constant rows of the vector-permutation AES, computed at compile time.
//
// The field: GF(2^8) as GF(16)[s] / (s^2 + c s + c) with GF(16) = GF(2)[y] /
// (y^4 + y + 1) and c = y, a byte holding i s + k as high nibble i and low
// nibble k. A state byte x enters as phi(lambda x), phi the isomorphism from
// the AES field that sends its generator to kRoot and lambda = kScale; the
// scale is chosen so that the S-box constant 0x63 comes out as 0x5B.
//
// Inversion through 16-entry tables: with j = i + k,
//   io = 1 / (1/i + c/k) + j,   jo = 1 / (1/j + c/k) + i
// are N / (k + c i) and N / (k + c i + c k), N = c i^2 + c i k + k^2 the norm
// of i s + k, so 1/io and 1/jo are linear in the inverse (i s + c i + k) / N
// and every output table is a linear map of 1/io or of 1/jo. A zero divisor
// reads 0x80, an index TBL answers with 0, which is the projective rule
// 1/0 = infinity, 1/infinity = 0; the inverse of 0 comes out as 0.
#pragma once

#include <array>
#include <cstdint>

namespace qiz::lc::aes::vperm {

using Row = std::array<std::uint8_t, 16>;

namespace field {

constexpr std::uint8_t kC = 2;       // c, in GF(16)
constexpr std::uint8_t kRoot = 28;   // phi(0x02), a root of x^8 + x^4 + x^3 + x + 1
constexpr std::uint8_t kScale = 38;  // lambda

constexpr std::uint8_t aes_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 8; ++i) {
    if ((b >> i) & 1) {
      product ^= a;
    }
    a = static_cast<std::uint8_t>((a << 1) ^ ((a >> 7) * 0x1b));
  }
  return product;
}

constexpr std::uint8_t nibble_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 4; ++i) {
    if ((b >> i) & 1) {
      product ^= a;
    }
    a = static_cast<std::uint8_t>(((a << 1) ^ ((a >> 3) * 0x13)) & 0x0f);
  }
  return product;
}

constexpr std::uint8_t nibble_inverse(std::uint8_t a) {
  for (std::uint8_t y = 1; y < 16; ++y) {
    if (nibble_mul(a, y) == 1) {
      return y;
    }
  }
  return 0;
}

constexpr std::uint8_t tower_mul(std::uint8_t a, std::uint8_t b) {
  const std::uint8_t ii = nibble_mul(a >> 4, b >> 4);
  const auto high =
      static_cast<std::uint8_t>(nibble_mul(ii, kC) ^ nibble_mul(a >> 4, b & 15) ^ nibble_mul(a & 15, b >> 4));
  const auto low = static_cast<std::uint8_t>(nibble_mul(ii, kC) ^ nibble_mul(a & 15, b & 15));
  return static_cast<std::uint8_t>(high << 4 | low);
}

// A GF(2)-linear map of bytes, by the images of the eight bits.
struct Linear {
  std::array<std::uint8_t, 8> image{};
  constexpr std::uint8_t operator()(std::uint8_t x) const {
    std::uint8_t out = 0;
    for (int b = 0; b < 8; ++b) {
      if ((x >> b) & 1) {
        out ^= image[b];
      }
    }
    return out;
  }
};

template <typename F>
constexpr Linear linear(F f) {
  Linear map;
  for (int b = 0; b < 8; ++b) {
    map.image[b] = f(static_cast<std::uint8_t>(1 << b));
  }
  return map;
}

template <typename F>
constexpr Linear inverse_of(F f) {
  std::array<std::uint8_t, 256> back{};
  for (int x = 0; x < 256; ++x) {
    back[f(static_cast<std::uint8_t>(x))] = static_cast<std::uint8_t>(x);
  }
  return linear([back](std::uint8_t y) { return back[y]; });
}

constexpr Linear kPhi = [] {
  Linear map;
  std::uint8_t power = 1;
  for (int b = 0; b < 8; ++b) {
    map.image[b] = power;
    power = tower_mul(power, kRoot);
  }
  return map;
}();

// Standard basis to the tower basis, and back.
constexpr Linear kToTower = linear([](std::uint8_t x) { return kPhi(aes_mul(kScale, x)); });
constexpr Linear kFromTower = inverse_of(kToTower);

// The S-box's affine map without its constant, and its inverse.
constexpr std::uint8_t rotl(std::uint8_t x, int n) { return static_cast<std::uint8_t>((x << n) | (x >> (8 - n))); }
constexpr Linear kAffine = linear(
    [](std::uint8_t x) { return static_cast<std::uint8_t>(x ^ rotl(x, 1) ^ rotl(x, 2) ^ rotl(x, 3) ^ rotl(x, 4)); });
constexpr Linear kInvAffine = inverse_of(kAffine);

// The decryption state: the byte whose tower image the inverse S-box inverts.
constexpr std::uint8_t to_decrypt_tower(std::uint8_t x) { return kToTower(kInvAffine(x)); }

// The standard-basis inverse of x from the tower inverse of phi(lambda x):
// lambda^2 times its preimage.
constexpr std::uint8_t inverse_from_tower(std::uint8_t y) { return aes_mul(aes_mul(kScale, kScale), kFromTower(y)); }

// The tower inverse is (1/io) * kLowOut + (1/jo) * kHighOut.
constexpr std::uint8_t kCInv = nibble_inverse(kC);
constexpr std::uint8_t kS = 0x10;
constexpr std::uint8_t kHighOut = tower_mul(kS, nibble_mul(kCInv, kCInv));
constexpr std::uint8_t kLowOut = static_cast<std::uint8_t>(1 ^ tower_mul(kS, kCInv) ^ kHighOut);

constexpr std::uint8_t kRootToTheEighth = tower_mul(kPhi.image[7], kRoot);
static_assert(kRootToTheEighth == kPhi(0x1b), "kRoot must be a root of the AES polynomial");
static_assert(kToTower(0x63) == 0x5b, "the key-schedule constant");

// The pair of output rows for inverse -> map(inverse in the standard basis).
template <typename F>
constexpr std::array<Row, 2> output_rows(F map) {
  std::array<Row, 2> rows{};
  for (int n = 0; n < 16; ++n) {
    const std::uint8_t u = nibble_inverse(static_cast<std::uint8_t>(n));
    rows[0][n] = map(inverse_from_tower(tower_mul(u, kLowOut)));
    rows[1][n] = map(inverse_from_tower(tower_mul(u, kHighOut)));
  }
  return rows;
}

// Low-nibble and high-nibble rows of a linear map.
template <typename F>
constexpr std::array<Row, 2> nibble_rows(F map) {
  std::array<Row, 2> rows{};
  for (int n = 0; n < 16; ++n) {
    rows[0][n] = map(static_cast<std::uint8_t>(n));
    rows[1][n] = map(static_cast<std::uint8_t>(n << 4));
  }
  return rows;
}

}  // namespace field

// All rows in one block. Index rows: forward rotation row r takes byte k of
// column c + r into byte k - 1 of column c; backward row r undoes forward row
// r; ShiftRows power r is ShiftRows applied r times.
struct Tables {
  Row forward[4];
  Row backward[4];
  Row shift_rows[4];
  Row inversion[2];  // 1/x, then c/x
  Row input[2];
  Row last[2];
  Row x1[2];
  Row x2[2];
  Row decrypt_input[2];
  Row decrypt_last[2];
  Row inverse_mix[4][2];  // inverse S-box output times 9, 13, 11, 14
  Row mangle[4][2];       // InvMixColumns factors 9, 13, 11, 14 on round keys
  Row rcon;
  Row encrypt_key_output[2];
  Row decrypt_key_output[2];
};

constexpr Tables make_tables() {
  using namespace field;
  Tables t{};
  const auto copy = [](Row* to, const std::array<Row, 2>& from) {
    to[0] = from[0];
    to[1] = from[1];
  };
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 4; ++k) {
        t.forward[r][4 * c + k] = static_cast<std::uint8_t>(4 * ((c + r) % 4) + (k + 1) % 4);
        t.backward[r][4 * c + k] = static_cast<std::uint8_t>(4 * ((c + 4 - r) % 4) + (k + 3) % 4);
        t.shift_rows[r][4 * c + k] = static_cast<std::uint8_t>(4 * ((c + r * k) % 4) + k);
      }
    }
  }
  t.inversion[0][0] = 0x80;
  t.inversion[1][0] = 0x80;
  for (std::uint8_t n = 1; n < 16; ++n) {
    t.inversion[0][n] = nibble_inverse(n);
    t.inversion[1][n] = nibble_mul(kC, nibble_inverse(n));
  }
  copy(t.input, nibble_rows(kToTower));
  copy(t.last, output_rows(kAffine));
  copy(t.x1, output_rows([](std::uint8_t z) { return kToTower(kAffine(z)); }));
  copy(t.x2, output_rows([](std::uint8_t z) { return kToTower(aes_mul(2, kAffine(z))); }));
  copy(t.decrypt_input, nibble_rows(to_decrypt_tower));
  copy(t.decrypt_last, output_rows([](std::uint8_t z) { return z; }));
  const std::uint8_t kInvMix[4] = {9, 13, 11, 14};
  for (int m = 0; m < 4; ++m) {
    const std::uint8_t factor = kInvMix[m];
    copy(t.inverse_mix[m], output_rows([factor](std::uint8_t z) { return to_decrypt_tower(aes_mul(factor, z)); }));
    copy(t.mangle[m],
         nibble_rows([factor](std::uint8_t y) { return to_decrypt_tower(aes_mul(factor, kFromTower(y))); }));
  }
  std::uint8_t rc = 1;
  for (int n = 15; n >= 6; --n) {
    t.rcon[n] = kToTower(rc);
    rc = aes_mul(rc, 2);
  }
  copy(t.encrypt_key_output, nibble_rows(kFromTower));
  copy(t.decrypt_key_output, nibble_rows([](std::uint8_t y) { return to_decrypt_tower(kFromTower(y)); }));
  return t;
}

alignas(16) inline constexpr Tables kTables = make_tables();

// The S-box constant 0x63 in the tower basis, XORed into the schedule.
inline constexpr std::uint8_t kKeyConstant = 0x5b;

}  // namespace qiz::lc::aes::vperm
