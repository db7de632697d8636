// a^p mod m for odd m: a sliding window for public exponents, a fixed 5-bit
// window with a masked table read for secret ones, and the products and
// Fermat inverses built on them.
#include <algorithm>
#include <cstdint>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/exp_window.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// The fixed window: 5 bits, 32 table rows.
constexpr int kFixedWindow = static_cast<int>(kConsttimeExpWindow);
constexpr std::size_t kFixedRows = std::size_t{1} << kFixedWindow;
constexpr std::size_t kTableAlign = 64;

// The checks both exponentiations make before any table is built.
bool exp_arguments_valid(const BIGNUM* a, const BIGNUM* p, const BIGNUM* m) {
  // The modulus may be secret (a prime candidate); that it is odd is not.
  if (!constant_time_declassify_int(BN_is_odd(m))) {
    OPENSSL_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return false;
  }
  if (m->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return false;
  }
  // The base may be secret: only whether it is reduced comes out.
  if (a->neg || constant_time_declassify_int(bn_cmp_words_consttime(
                    a->d, static_cast<std::size_t>(a->width), m->d,
                    static_cast<std::size_t>(m->width))) >= 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return false;
  }
  // A negative exponent would otherwise quietly give a^|p|.
  if (p->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return false;
  }
  return true;
}

// x^0 mod m: 0 when |m| is 1, else 1.
int exp_zero(BIGNUM* rr, const BIGNUM* m) {
  if (BN_abs_is_word(m, 1)) {
    BN_zero(rr);
    return 1;
  }
  return BN_one(rr);
}

// The caller's context, or one built for the call and released by the owner.
struct ContextForCall {
  const BN_MONT_CTX* mont;
  BN_MONT_CTX* owned = nullptr;
  ContextForCall(const BN_MONT_CTX* given, const BIGNUM* m, BN_CTX* ctx,
                 BN_MONT_CTX* (*build)(const BIGNUM*, BN_CTX*))
      : mont(given) {
    if (mont == nullptr) {
      owned = build(m, ctx);
      mont = owned;
    }
  }
  ~ContextForCall() { BN_MONT_CTX_free(owned); }
  ContextForCall(const ContextForCall&) = delete;
  ContextForCall& operator=(const ContextForCall&) = delete;
};

void copy_to_prebuf(const BIGNUM* b, std::size_t top, BN_ULONG* table, std::size_t idx) {
  const int ret = bn_copy_words(table + idx * top, top, b);
  QIZ_LC_ASSERT(ret);
}

// b = table[idx], reading every row in full.
int copy_from_prebuf(BIGNUM* b, std::size_t top, const BN_ULONG* table, BN_ULONG idx) {
  if (!bn_wexpand(b, top)) {
    return 0;
  }
  bn_gather_row(b->d, table, kFixedRows, top, idx);
  b->width = static_cast<int>(top);
  b->neg = 0;
  return 1;
}

// The window of count bits of p ending at bit (exclusive) from top down;
// bits above p's width read as zero.
BN_ULONG window_value(const BIGNUM* p, std::size_t bit, int count) {
  BN_ULONG value = 0;
  for (int i = 1; i <= count; ++i) {
    value = (value << 1) | static_cast<BN_ULONG>(bn_is_bit_set_words(
                               p->d, static_cast<std::size_t>(p->width), bit - i));
  }
  return value;
}

// table[i] = a^(2 i + 1) in Montgomery form for i < entries; square is
// scratch.
bool build_odd_powers(BIGNUM* const* table, int entries, const BIGNUM* a, BIGNUM* square,
                      const BN_MONT_CTX* mont, BN_CTX* ctx) {
  if (!BN_to_montgomery(table[0], a, mont, ctx)) {
    return false;
  }
  if (entries > 1 && !BN_mod_mul_montgomery(square, table[0], table[0], mont, ctx)) {
    return false;
  }
  for (int i = 1; i < entries; ++i) {
    if (!BN_mod_mul_montgomery(table[i], table[i - 1], square, mont, ctx)) {
      return false;
    }
  }
  return true;
}

// One exponent's sliding windows met from the top bit down: a window opens
// at a set bit and closes at its lowest set bit, at most window bits below.
struct WindowWalk {
  const BIGNUM* p;
  int window;
  int end = -1;  // the open window's lowest bit, or -1
  int value = 0;

  // At bit i: opens a window when none is open and bit i is set; returns
  // the table index when the open window closes at i, else -1.
  int step(int i) {
    if (end < 0 && BN_is_bit_set(p, i)) {
      value = 1;
      int length = 0;
      for (int k = 1; k < window && i - k >= 0; ++k) {
        if (BN_is_bit_set(p, i - k)) {
          value = (value << (k - length)) | 1;
          length = k;
        }
      }
      end = i - length;
    }
    if (end != i) {
      return -1;
    }
    end = -1;
    return value >> 1;
  }
};

int mod_inverse_prime_with(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                           const BN_MONT_CTX* mont_p,
                           int (*exp)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*,
                                      BN_CTX*, const BN_MONT_CTX*)) {
  BN_CTX_start(ctx);
  BIGNUM* p_minus_2 = BN_CTX_get(ctx);
  const int ok = p_minus_2 != nullptr && BN_copy(p_minus_2, p) != nullptr &&
                 BN_sub_word(p_minus_2, 2) && exp(out, a, p_minus_2, p, ctx, mont_p);
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace

int BN_mod_exp_mont_consttime_x2(BIGNUM* rr1, const BIGNUM* a1, const BIGNUM* p1,
                                 const BIGNUM* m1, const BN_MONT_CTX* mont1, BIGNUM* rr2,
                                 const BIGNUM* a2, const BIGNUM* p2, const BIGNUM* m2,
                                 const BN_MONT_CTX* mont2, BN_CTX* ctx) {
  // Both always run.
  const int ok1 = BN_mod_exp_mont_consttime(rr1, a1, p1, m1, ctx, mont1);
  const int ok2 = BN_mod_exp_mont_consttime(rr2, a2, p2, m2, ctx, mont2);
  return ok1 & ok2;
}

int bn_mod_inverse_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                         const BN_MONT_CTX* mont_p) {
  return mod_inverse_prime_with(out, a, p, ctx, mont_p, BN_mod_exp_mont);
}

int bn_mod_inverse_secret_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                                const BN_MONT_CTX* mont_p) {
  return mod_inverse_prime_with(out, a, p, ctx, mont_p, BN_mod_exp_mont_consttime);
}

}  // namespace qiz::lc::bn

using namespace qiz::lc::bn;

int BN_mod_exp_mont(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX* ctx,
                    const BN_MONT_CTX* mont) {
  if (!exp_arguments_valid(a, p, m)) {
    return 0;
  }
  const int bits = static_cast<int>(BN_num_bits(p));
  if (bits == 0) {
    return exp_zero(rr, m);
  }
  const ContextForCall context(mont, m, ctx, BN_MONT_CTX_new_consttime);
  if (context.mont == nullptr) {
    return 0;
  }
  mont = context.mont;
  const int window = exp_window_bits(bits);
  BN_CTX_start(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  // The odd powers a, a^3, ... in Montgomery form.
  BIGNUM* odd_powers[32];
  const int entries = 1 << (window - 1);
  for (int i = 0; i < entries; ++i) {
    odd_powers[i] = BN_CTX_get(ctx);
  }
  bool ok = odd_powers[entries - 1] != nullptr &&
            build_odd_powers(odd_powers, entries, a, d, mont, ctx);
  ok = ok &&
       exp_sliding_window(
           bits, window, [&](int bit) { return BN_is_bit_set(p, bit) != 0; },
           [&] { return BN_mod_mul_montgomery(r, r, r, mont, ctx) != 0; },
           [&](int index, bool first) {
             return first ? BN_copy(r, odd_powers[index]) != nullptr
                          : BN_mod_mul_montgomery(r, r, odd_powers[index], mont, ctx) != 0;
           }) &&
       BN_from_montgomery(rr, r, mont, ctx);
  BN_CTX_end(ctx);
  return ok ? 1 : 0;
}

int BN_mod_exp_mont_consttime(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m,
                              BN_CTX* ctx, const BN_MONT_CTX* mont) {
  return bn_mod_exp_mont_consttime_observed(rr, a, p, m, ctx, mont, nullptr);
}

int qiz::lc::bn::bn_mod_exp_mont_consttime_observed(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p,
                                                    const BIGNUM* m, BN_CTX* ctx,
                                                    const BN_MONT_CTX* mont,
                                                    ExpStepObserver* observer) {
  if (!exp_arguments_valid(a, p, m)) {
    return 0;
  }
  // Only the exponent's width is public.
  if (p->width == 0) {
    return exp_zero(rr, m);
  }
  const ContextForCall context(mont, m, ctx, BN_MONT_CTX_new_consttime);
  if (context.mont == nullptr) {
    return 0;
  }
  mont = context.mont;
  const auto top = static_cast<std::size_t>(mont->N.width);
  QIZ_LC_ASSERT(top <= BN_MONTGOMERY_MAX_WORDS);

  // 32 rows, then the accumulator's and the base's words, on a 64-byte
  // boundary, in a number of the pool so that a warm pool allocates nothing.
  const CtxForCall scratch(ctx);
  ctx = scratch.get();
  if (ctx == nullptr) {
    return 0;
  }
  constexpr std::size_t kRowsPlusTwo = kFixedRows + 2;
  const std::size_t table_words = kRowsPlusTwo * top;
  BN_CTX_start(ctx);
  BIGNUM* block = BN_CTX_get(ctx);
  if (block == nullptr || !bn_wexpand(block, table_words + kTableAlign / sizeof(BN_ULONG))) {
    BN_CTX_end(ctx);
    return 0;
  }
  auto* const base = reinterpret_cast<std::uint8_t*>(block->d);
  std::uint8_t* ptr = base + (kTableAlign - reinterpret_cast<std::uintptr_t>(base) % kTableAlign) %
                                 kTableAlign;
  QIZ_LC_ASSERT((reinterpret_cast<std::uintptr_t>(ptr) & (kTableAlign - 1)) == 0);
  auto* table = reinterpret_cast<BN_ULONG*>(ptr);
  BIGNUM tmp, am;
  BN_init(&tmp);
  BN_init(&am);
  bn_set_static_words(&tmp, table + kFixedRows * top, top);
  bn_set_static_words(&am, table + (kFixedRows + 1) * top, top);

  bool ok = bn_one_to_montgomery(&tmp, mont, ctx) && bn_resize_words(&tmp, top) &&
            BN_to_montgomery(&am, a, mont, ctx) && bn_resize_words(&am, top);
  if (ok) {
    copy_to_prebuf(&tmp, top, table, 0);
    copy_to_prebuf(&am, top, table, 1);
    ok = BN_mod_mul_montgomery(&tmp, &am, &am, mont, ctx);
    copy_to_prebuf(&tmp, top, table, 2);
    for (std::size_t i = 3; ok && i < kFixedRows; ++i) {
      ok = BN_mod_mul_montgomery(&tmp, &am, &tmp, mont, ctx);
      copy_to_prebuf(&tmp, top, table, i);
    }
  }
  // Every window of 64 width(p) bits, wherever p's top set bit lies; the
  // first takes what is left over from whole windows.
  std::size_t bit = static_cast<std::size_t>(p->width) * BN_BITS2;
  const int first = static_cast<int>((bit - 1) % kFixedWindow) + 1;
  const auto observe = [&](std::size_t bits_left) {
    return observer == nullptr || observer->after_bit(&tmp, bits_left);
  };
  ok = ok && copy_from_prebuf(&tmp, top, table, window_value(p, bit, first));
  bit -= static_cast<std::size_t>(first);
  ok = ok && observe(bit);
  while (ok && bit > 0) {
    for (int i = 1; ok && i <= kFixedWindow; ++i) {
      ok = BN_mod_mul_montgomery(&tmp, &tmp, &tmp, mont, ctx) &&
           (i == kFixedWindow || observe(bit - static_cast<std::size_t>(i)));
    }
    ok = ok && copy_from_prebuf(&am, top, table, window_value(p, bit, kFixedWindow)) &&
         BN_mod_mul_montgomery(&tmp, &tmp, &am, mont, ctx);
    bit -= kFixedWindow;
    ok = ok && observe(bit);
  }
  ok = ok && BN_from_montgomery(rr, &tmp, mont, ctx);
  OPENSSL_cleanse(table, table_words * sizeof(BN_ULONG));
  BN_CTX_end(ctx);
  return ok ? 1 : 0;
}

int BN_mod_exp2_mont(BIGNUM* rr, const BIGNUM* a1, const BIGNUM* p1, const BIGNUM* a2,
                     const BIGNUM* p2, const BIGNUM* m, BN_CTX* ctx, const BN_MONT_CTX* mont) {
  if (!exp_arguments_valid(a1, p1, m) || !exp_arguments_valid(a2, p2, m)) {
    return 0;
  }
  const int bits = static_cast<int>(std::max(BN_num_bits(p1), BN_num_bits(p2)));
  if (bits == 0) {
    return exp_zero(rr, m);
  }
  const ContextForCall context(mont, m, ctx, BN_MONT_CTX_new_for_modulus);
  if (context.mont == nullptr) {
    return 0;
  }
  mont = context.mont;
  // Both exponents share one chain of squarings (Straus): each window's
  // odd power is multiplied in where the window ends.
  WindowWalk walks[2] = {{p1, exp_window_bits(static_cast<int>(BN_num_bits(p1)))},
                         {p2, exp_window_bits(static_cast<int>(BN_num_bits(p2)))}};
  const BIGNUM* bases[2] = {a1, a2};
  BN_CTX_start(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  BIGNUM* square = BN_CTX_get(ctx);
  BIGNUM* tables[2][32];
  bool ok = square != nullptr;
  for (int j = 0; ok && j < 2; ++j) {
    const int entries = 1 << (walks[j].window - 1);
    for (int i = 0; i < entries; ++i) {
      tables[j][i] = BN_CTX_get(ctx);
    }
    ok = tables[j][entries - 1] != nullptr &&
         build_odd_powers(tables[j], entries, bases[j], square, mont, ctx);
  }
  bool r_is_one = true;
  for (int i = bits - 1; ok && i >= 0; --i) {
    if (!r_is_one) {
      ok = BN_mod_mul_montgomery(r, r, r, mont, ctx);
    }
    for (int j = 0; ok && j < 2; ++j) {
      const int index = walks[j].step(i);
      if (index < 0) {
        continue;
      }
      ok = r_is_one ? BN_copy(r, tables[j][index]) != nullptr
                    : BN_mod_mul_montgomery(r, r, tables[j][index], mont, ctx) != 0;
      r_is_one = false;
    }
  }
  ok = ok && BN_from_montgomery(rr, r, mont, ctx);
  BN_CTX_end(ctx);
  return ok ? 1 : 0;
}
