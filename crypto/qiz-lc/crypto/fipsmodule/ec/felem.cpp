// Field elements: range-checked conversions, and the operations that are the
// same in every representation because both are reduced integers below p.
#include <array>
#include <cstring>
#include <utility>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"

namespace qiz::lc::ec {

namespace {

std::size_t field_words(const EC_GROUP* group) {
  return static_cast<std::size_t>(group->field.N.width);
}

// Addition and subtraction modulo p at a width known to the compiler: the
// carry chains unroll into registers instead of three calls over loops, which
// matters on the generic method where they cost a third of a multiplication.
template <std::size_t N>
struct ModAdd {
  static void run(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* p) {
    BN_ULONG sum[N];
    BN_ULONG reduced[N];
    BN_ULONG carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
      sum[i] = adc(a[i], b[i], carry);
    }
    BN_ULONG borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      reduced[i] = sbb(sum[i], p[i], borrow);
    }
    // All ones exactly when a + b < p: no carry out, and subtracting p borrowed.
    const BN_ULONG keep_sum = carry - borrow;
    for (std::size_t i = 0; i < N; ++i) {
      r[i] = constant_time_select_w(keep_sum, sum[i], reduced[i]);
    }
  }
};

template <std::size_t N>
struct ModSub {
  static void run(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* p) {
    BN_ULONG difference[N];
    BN_ULONG raised[N];
    BN_ULONG borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      difference[i] = sbb(a[i], b[i], borrow);
    }
    BN_ULONG carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
      raised[i] = adc(difference[i], p[i], carry);
    }
    const BN_ULONG went_negative = 0 - borrow;
    for (std::size_t i = 0; i < N; ++i) {
      r[i] = constant_time_select_w(went_negative, raised[i], difference[i]);
    }
  }
};

// The point tables' constant-time lookups select every entry of a window.
template <std::size_t N>
struct Select {
  static void run(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b) {
    for (std::size_t i = 0; i < N; ++i) {
      r[i] = constant_time_select_w(mask, a[i], b[i]);
    }
  }
};

template <template <std::size_t> class Op, std::size_t... Widths>
constexpr auto fixed_table(std::index_sequence<Widths...>) {
  return std::array{&Op<Widths + 1>::run...};
}

// Entry w - 1 handles a field of w words.
constexpr auto kModAdd = fixed_table<ModAdd>(std::make_index_sequence<EC_MAX_WORDS>{});
constexpr auto kModSub = fixed_table<ModSub>(std::make_index_sequence<EC_MAX_WORDS>{});
constexpr auto kSelect = fixed_table<Select>(std::make_index_sequence<EC_MAX_WORDS>{});

}  // namespace

int ec_bignum_to_felem(const EC_GROUP* group, EC_FELEM* out, const BIGNUM* in) {
  std::uint8_t bytes[EC_MAX_BYTES];
  const std::size_t len = BN_num_bytes(&group->field.N);
  QIZ_LC_ASSERT(sizeof(bytes) >= len);
  if (BN_is_negative(in) || BN_cmp(in, &group->field.N) >= 0 ||
      !BN_bn2bin_padded(bytes, len, in)) {
    OPENSSL_PUT_ERROR(EC, EC_R_COORDINATES_OUT_OF_RANGE);
    return 0;
  }
  return ec_felem_from_bytes(group, out, bytes, len);
}

int ec_felem_to_bignum(const EC_GROUP* group, BIGNUM* out, const EC_FELEM* in) {
  std::uint8_t bytes[EC_MAX_BYTES];
  std::size_t len;
  ec_felem_to_bytes(group, bytes, &len, in);
  return BN_bin2bn(bytes, len, out) != nullptr;
}

void ec_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len,
                       const EC_FELEM* in) {
  group->meth->felem_to_bytes(group, out, out_len, in);
}

int ec_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const std::uint8_t* in,
                        std::size_t len) {
  return group->meth->felem_from_bytes(group, out, in, len);
}

const EC_FELEM* ec_felem_one(const EC_GROUP* group) { return &group->generator.raw.Z; }

void ec_felem_add(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const EC_FELEM* b) {
  kModAdd[field_words(group) - 1](out->words, a->words, b->words, group->field.N.d);
}

void ec_felem_sub(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const EC_FELEM* b) {
  kModSub[field_words(group) - 1](out->words, a->words, b->words, group->field.N.d);
}

void ec_felem_neg(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a) {
  // p - a is p for a = 0, so the result is masked to zero then.
  const BN_ULONG mask = ec_felem_non_zero_mask(group, a);
  const BN_ULONG borrow =
      bn::bn_sub_words(out->words, group->field.N.d, a->words, field_words(group));
  QIZ_LC_ASSERT(constant_time_declassify_int(borrow) == 0);
  for (std::size_t i = 0; i < field_words(group); ++i) {
    out->words[i] &= mask;
  }
}

BN_ULONG ec_felem_non_zero_mask(const EC_GROUP* group, const EC_FELEM* a) {
  BN_ULONG acc = 0;
  for (std::size_t i = 0; i < field_words(group); ++i) {
    acc |= a->words[i];
  }
  return ~constant_time_is_zero_w(acc);
}

void ec_felem_select(const EC_GROUP* group, EC_FELEM* out, BN_ULONG mask, const EC_FELEM* a,
                     const EC_FELEM* b) {
  kSelect[field_words(group) - 1](out->words, mask, a->words, b->words);
}

int ec_felem_equal(const EC_GROUP* group, const EC_FELEM* a, const EC_FELEM* b) {
  return CRYPTO_memcmp(a->words, b->words, field_words(group) * sizeof(BN_ULONG)) == 0;
}

}  // namespace qiz::lc::ec
