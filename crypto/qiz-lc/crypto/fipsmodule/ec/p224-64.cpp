// The P-224 method: portable arithmetic modulo p = 2^224 - 2^96 + 1 on four
// 56-bit limbs with 128-bit products, Jacobian points for a = -3, a
// windowed variable-point multiplication, a two-table comb for the
// generator and a variable-time double multiplication. Field elements are
// plain residues; the byte and scalar slots stay generic. Every field
// operation ends in the reduction, so an element is always below 2p with
// limbs 0 to 2 below 2^56 and limb 3 at most a little above.
#include <qiz-lc/err.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/p224_internal.hpp"

namespace qiz::lc::ec {

namespace {

constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kPWords[4] = {1, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000ffffffff};

struct Felem {
  std::uint64_t v[4];
};

struct Wide {
  crypto_dword_t v[7];
};

constexpr crypto_dword_t kTwo64 = static_cast<crypto_dword_t>(1) << 64;
// 256 p over four coefficients: a limb subtracted from it stays positive.
constexpr crypto_dword_t kBias256P[4] = {kTwo64 + (1u << 8), kTwo64 - (std::uint64_t{1} << 48) - (1u << 8),
                                         kTwo64 - (1u << 8), kTwo64 - (1u << 8)};
// 2^15 p over coefficients 0 to 2, added before the folds subtract.
constexpr crypto_dword_t kTwo127 = static_cast<crypto_dword_t>(1) << 127;
constexpr crypto_dword_t kTwo71 = static_cast<crypto_dword_t>(1) << 71;
constexpr crypto_dword_t kReduceBias[3] = {kTwo127 + (1u << 15), kTwo127 - kTwo71 - (std::uint64_t{1} << 55),
                                           kTwo127 - kTwo71};

// 2^224 = 2^96 - 1 (mod p): c at coefficient k + 4 becomes c 2^96 at k
// (c >> 16 two coefficients up, its low 16 bits shifted by 40 one up) less c.
void fold(crypto_dword_t* out, int k, crypto_dword_t c) {
  out[k + 2] += c >> 16;
  out[k + 1] += (c & 0xffff) << 40;
  out[k] -= c;
}

// Any product or biased sum below 2^126 per coefficient to below 2p.
Felem reduce(const Wide& in) {
  crypto_dword_t out[5] = {in.v[0] + kReduceBias[0], in.v[1] + kReduceBias[1], in.v[2] + kReduceBias[2], in.v[3],
                           in.v[4]};
  fold(out, 2, in.v[6]);
  fold(out, 1, in.v[5]);
  fold(out, 0, out[4]);
  out[3] += out[2] >> 56;
  out[2] &= kLimbMask;
  out[4] = out[3] >> 56;
  out[3] &= kLimbMask;
  fold(out, 0, out[4]);
  out[1] += out[0] >> 56;
  out[0] &= kLimbMask;
  out[2] += out[1] >> 56;
  out[1] &= kLimbMask;
  out[3] += out[2] >> 56;
  out[2] &= kLimbMask;
  return {{static_cast<std::uint64_t>(out[0]), static_cast<std::uint64_t>(out[1]), static_cast<std::uint64_t>(out[2]),
           static_cast<std::uint64_t>(out[3])}};
}

Felem mul(const Felem& a, const Felem& b) {
  Wide w{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      w.v[i + j] += static_cast<crypto_dword_t>(a.v[i]) * b.v[j];
    }
  }
  return reduce(w);
}

// The four squares and the six cross products doubled.
Felem sqr(const Felem& a) {
  Wide w{};
  for (int i = 0; i < 4; ++i) {
    w.v[2 * i] += static_cast<crypto_dword_t>(a.v[i]) * a.v[i];
    for (int j = i + 1; j < 4; ++j) {
      w.v[i + j] += static_cast<crypto_dword_t>(a.v[i]) * (2 * a.v[j]);
    }
  }
  return reduce(w);
}

Felem add(const Felem& a, const Felem& b) {
  Wide w{};
  for (int i = 0; i < 4; ++i) {
    w.v[i] = static_cast<crypto_dword_t>(a.v[i]) + b.v[i];
  }
  return reduce(w);
}

Felem sub(const Felem& a, const Felem& b) {
  Wide w{};
  for (int i = 0; i < 4; ++i) {
    w.v[i] = kBias256P[i] + a.v[i] - b.v[i];
  }
  return reduce(w);
}

Felem scale(std::uint64_t k, const Felem& a) {
  Wide w{};
  for (int i = 0; i < 4; ++i) {
    w.v[i] = static_cast<crypto_dword_t>(a.v[i]) * k;
  }
  return reduce(w);
}

Felem neg(const Felem& a) { return sub(Felem{}, a); }

Felem select(std::uint64_t mask, const Felem& a, const Felem& b) {
  Felem out;
  for (int i = 0; i < 4; ++i) {
    out.v[i] = constant_time_select_w(mask, a.v[i], b.v[i]);
  }
  return out;
}

// The value below 2p packed into words and brought below p.
void contract(std::uint64_t out[4], const Felem& a) {
  const std::uint64_t w[4] = {a.v[0] | (a.v[1] << 56), (a.v[1] >> 8) | (a.v[2] << 48), (a.v[2] >> 16) | (a.v[3] << 40),
                              a.v[3] >> 24};
  std::uint64_t d[4];
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const crypto_dword_t t = static_cast<crypto_dword_t>(w[i]) - kPWords[i] - borrow;
    d[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) & 1;
  }
  const std::uint64_t below_p = constant_time_mask_w(borrow);
  for (int i = 0; i < 4; ++i) {
    out[i] = constant_time_select_w(below_p, w[i], d[i]);
  }
}

std::uint64_t is_zero_mask(const Felem& a) {
  std::uint64_t w[4];
  contract(w, a);
  return constant_time_is_zero_w(w[0] | w[1] | w[2] | w[3]);
}

Felem from_generic(const EC_FELEM& in) {
  const BN_ULONG* w = in.words;
  return {{w[0] & kLimbMask, ((w[0] >> 56) | (w[1] << 8)) & kLimbMask, ((w[1] >> 48) | (w[2] << 16)) & kLimbMask,
           ((w[2] >> 40) | (w[3] << 24)) & kLimbMask}};
}

void to_generic(EC_FELEM* out, const Felem& a) {
  *out = EC_FELEM{};
  contract(out->words, a);
}

struct Point {
  Felem x, y, z;
};

Point point_from_generic(const EC_JACOBIAN& p) { return {from_generic(p.X), from_generic(p.Y), from_generic(p.Z)}; }

void point_to_generic(EC_JACOBIAN* out, const Point& p) {
  to_generic(&out->X, p.x);
  to_generic(&out->Y, p.y);
  to_generic(&out->Z, p.z);
}

Point select_point(std::uint64_t mask, const Point& a, const Point& b) {
  return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

// a = -3, no special case; Z = 0 stays 0.
Point point_double(const Point& p) {
  const Felem delta = sqr(p.z), gamma = sqr(p.y), beta = mul(p.x, gamma);
  const Felem alpha = scale(3, mul(sub(p.x, delta), add(p.x, delta)));
  Point r;
  r.x = sub(sqr(alpha), scale(8, beta));
  r.z = sub(sub(sqr(add(p.y, p.z)), gamma), delta);
  r.y = sub(mul(alpha, sub(scale(4, beta), r.x)), scale(8, sqr(gamma)));
  return r;
}

// p1 + p2, with mixed meaning Z2 = 1 (or p2 the all-zero infinity).
// Equal finite inputs are doubled, the only branch on point values.
Point point_add(const Point& p1, const Point& p2, bool mixed) {
  Felem s1 = p1.y, u1 = p1.x;
  if (!mixed) {
    const Felem z2z2 = sqr(p2.z);
    s1 = mul(p1.y, mul(z2z2, p2.z));
    u1 = mul(p1.x, z2z2);
  }
  const Felem z1z1 = sqr(p1.z);
  const Felem r = sub(mul(p2.y, mul(z1z1, p1.z)), s1);
  const Felem h = sub(mul(p2.x, z1z1), u1);
  const std::uint64_t x_equal = is_zero_mask(h), y_equal = is_zero_mask(r);
  const std::uint64_t z1_zero = is_zero_mask(p1.z), z2_zero = is_zero_mask(p2.z);
  if (constant_time_declassify_int(x_equal & y_equal & ~z1_zero & ~z2_zero) != 0) {
    return point_double(p1);
  }
  Point sum;
  sum.z = mul(h, mixed ? p1.z : mul(p1.z, p2.z));
  const Felem h2 = sqr(h), h3 = mul(h2, h), u1h2 = mul(u1, h2), s1h3 = mul(s1, h3);
  sum.x = sub(sub(sqr(r), h3), scale(2, u1h2));
  sum.y = sub(mul(r, sub(u1h2, sum.x)), s1h3);
  return select_point(z2_zero, p1, select_point(z1_zero, p2, sum));
}

// Entry i = i P for i = 0 to 16, entry 0 all zero.
void make_precomp(Point table[17], const Point& p) {
  table[0] = Point{};
  table[1] = p;
  for (int i = 2; i <= 16; ++i) {
    table[i] = i % 2 == 0 ? point_double(table[i / 2]) : point_add(table[1], table[i - 1], false);
  }
}

std::uint64_t scalar_bit(const EC_SCALAR& k, int i) {
  return i < 0 || i >= 224 ? 0 : (k.words[i / 64] >> (i % 64)) & 1;
}

// Bits b - 1 to b + 4 of k, Booth-recoded to a sign and a digit 0 to 16.
void window_digit(const EC_SCALAR& k, int b, crypto_word_t* sign, crypto_word_t* digit) {
  crypto_word_t bits = 0;
  for (int j = 5; j >= 0; --j) {
    bits = (bits << 1) | scalar_bit(k, b - 1 + j);
  }
  ec_GFp_nistp_recode_scalar_bits(sign, digit, bits);
}

// The comb digit of position i in sub-table `table`: bits i + 28 table,
// + 56 more each.
std::uint64_t comb_digit(const EC_SCALAR& k, int table, int i) {
  const int base = i + 28 * table;
  return scalar_bit(k, base) | scalar_bit(k, base + 56) << 1 | scalar_bit(k, base + 112) << 2 |
         scalar_bit(k, base + 168) << 3;
}

Point load_comb_entry(int table, std::uint64_t index) {
  const p224_felem* entry = p224_g_pre_comp[table][index];
  return {{{entry[0][0], entry[0][1], entry[0][2], entry[0][3]}},
          {{entry[1][0], entry[1][1], entry[1][2], entry[1][3]}},
          {{entry[2][0], entry[2][1], entry[2][2], entry[2][3]}}};
}

// A masked scan of all 16 entries of a comb sub-table.
Point select_comb_entry(int table, std::uint64_t index) {
  Point out{};
  for (std::uint64_t j = 0; j < 16; ++j) {
    out = select_point(constant_time_eq_w(index, j), load_comb_entry(table, j), out);
  }
  return out;
}

int ec_GFp_nistp224_point_get_affine_coordinates(const EC_GROUP* group, const EC_JACOBIAN* point, EC_FELEM* x,
                                                 EC_FELEM* y) {
  // Whether the conversion fails is its public outcome.
  if (constant_time_declassify_int(ec_GFp_simple_is_at_infinity(group, point))) {
    OPENSSL_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  // z^(p - 2) with t_k = z^(2^k - 1).
  const Felem z = from_generic(point->Z);
  const auto squarings = [](Felem t, int n) {
    for (int i = 0; i < n; ++i) {
      t = sqr(t);
    }
    return t;
  };
  const Felem t2 = mul(sqr(z), z), t3 = mul(sqr(t2), z), t6 = mul(squarings(t3, 3), t3);
  const Felem t12 = mul(squarings(t6, 6), t6), t24 = mul(squarings(t12, 12), t12);
  const Felem t48 = mul(squarings(t24, 24), t24), t96 = mul(squarings(t48, 48), t48);
  const Felem t120 = mul(squarings(t96, 24), t24), t126 = mul(squarings(t120, 6), t6);
  const Felem t127 = mul(sqr(t126), z);
  const Felem z_inv = mul(squarings(t127, 97), t96), z_inv2 = sqr(z_inv);
  if (x != nullptr) {
    to_generic(x, mul(from_generic(point->X), z_inv2));
  }
  if (y != nullptr) {
    to_generic(y, mul(mul(from_generic(point->Y), z_inv2), z_inv));
  }
  return 1;
}

void ec_GFp_nistp224_add(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a, const EC_JACOBIAN* b) {
  point_to_generic(r, point_add(point_from_generic(*a), point_from_generic(*b), false));
}

void ec_GFp_nistp224_dbl(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a) {
  point_to_generic(r, point_double(point_from_generic(*a)));
}

void ec_GFp_nistp224_point_mul(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p, const EC_SCALAR* scalar) {
  Point table[17];
  make_precomp(table, point_from_generic(*p));
  Point acc{};
  for (int b = 220; b >= 0; b -= 5) {
    if (b != 220) {
      for (int d = 0; d < 5; ++d) {
        acc = point_double(acc);
      }
    }
    crypto_word_t sign, digit;
    window_digit(*scalar, b, &sign, &digit);
    Point entry{};
    for (std::uint64_t j = 0; j <= 16; ++j) {
      entry = select_point(constant_time_eq_w(digit, j), table[j], entry);
    }
    entry.y = select(constant_time_mask_w(sign), neg(entry.y), entry.y);
    acc = b == 220 ? entry : point_add(acc, entry, false);
  }
  point_to_generic(r, acc);
}

void ec_GFp_nistp224_point_mul_base(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* scalar) {
  Point acc{};
  for (int i = 27; i >= 0; --i) {
    if (i != 27) {
      acc = point_double(acc);
    }
    const Point high = select_comb_entry(1, comb_digit(*scalar, 1, i));
    acc = i == 27 ? high : point_add(acc, high, true);
    acc = point_add(acc, select_comb_entry(0, comb_digit(*scalar, 0, i)), true);
  }
  point_to_generic(r, acc);
}

void ec_GFp_nistp224_point_mul_public(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar, const EC_JACOBIAN* p,
                                      const EC_SCALAR* p_scalar) {
  Point table[17];
  make_precomp(table, point_from_generic(*p));
  Point acc{};
  bool empty = true;
  for (int i = 220; i >= 0; --i) {
    if (!empty) {
      acc = point_double(acc);
    }
    if (i <= 27) {
      QIZ_LC_ASSERT(!empty);
      acc = point_add(acc, load_comb_entry(1, comb_digit(*g_scalar, 1, i)), true);
      acc = point_add(acc, load_comb_entry(0, comb_digit(*g_scalar, 0, i)), true);
    }
    if (i % 5 == 0) {
      crypto_word_t sign, digit;
      window_digit(*p_scalar, i, &sign, &digit);
      Point entry = table[digit];
      if (sign != 0) {
        entry.y = neg(entry.y);
      }
      acc = empty ? entry : point_add(acc, entry, false);
      empty = false;
    }
  }
  point_to_generic(r, acc);
}

void ec_GFp_nistp224_felem_mul(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  to_generic(r, mul(from_generic(*a), from_generic(*b)));
}

void ec_GFp_nistp224_felem_sqr(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a) {
  to_generic(r, sqr(from_generic(*a)));
}

EC_METHOD nistp224_method;
CRYPTO_once_t nistp224_method_once = CRYPTO_ONCE_INIT;

void EC_GFp_nistp224_method_init() {
  nistp224_method.point_get_affine_coordinates = ec_GFp_nistp224_point_get_affine_coordinates;
  nistp224_method.add = ec_GFp_nistp224_add;
  nistp224_method.dbl = ec_GFp_nistp224_dbl;
  nistp224_method.mul = ec_GFp_nistp224_point_mul;
  nistp224_method.mul_base = ec_GFp_nistp224_point_mul_base;
  nistp224_method.mul_public = ec_GFp_nistp224_point_mul_public;
  nistp224_method.felem_mul = ec_GFp_nistp224_felem_mul;
  nistp224_method.felem_sqr = ec_GFp_nistp224_felem_sqr;
  nistp224_method.felem_to_bytes = ec_GFp_simple_felem_to_bytes;
  nistp224_method.felem_from_bytes = ec_GFp_simple_felem_from_bytes;
  nistp224_method.scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
  nistp224_method.scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
  nistp224_method.cmp_x_coordinate = ec_GFp_simple_cmp_x_coordinate;
}

}  // namespace

const EC_METHOD* EC_GFp_nistp224_method() {
  CRYPTO_once(&nistp224_method_once, EC_GFp_nistp224_method_init);
  return &nistp224_method;
}

}  // namespace qiz::lc::ec
