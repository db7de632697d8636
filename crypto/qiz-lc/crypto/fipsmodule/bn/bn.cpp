// The BIGNUM object and its word storage.
#include <cstring>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {
namespace {

// Releases the words the object owns. Every field describing them goes with
// them, so a structure set again after a release cannot write through null.
void release_words(BIGNUM* bn) {
  if ((bn->flags & BN_FLG_STATIC_DATA) == 0) {
    OPENSSL_free(bn->d);
  }
  bn->d = nullptr;
  bn->width = 0;
  bn->dmax = 0;
  bn->neg = 0;
}

}  // namespace

int bn_wexpand(BIGNUM* bn, std::size_t words) {
  if (words <= static_cast<std::size_t>(bn->dmax)) {
    return 1;
  }
  if (words > static_cast<std::size_t>(BN_MAX_WORDS)) {
    OPENSSL_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if ((bn->flags & BN_FLG_STATIC_DATA) != 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);
    return 0;
  }
  auto* grown = static_cast<BN_ULONG*>(OPENSSL_calloc(words, sizeof(BN_ULONG)));
  if (grown == nullptr) {
    return 0;
  }
  if (bn->width != 0) {
    std::memcpy(grown, bn->d, sizeof(BN_ULONG) * static_cast<std::size_t>(bn->width));
  }
  OPENSSL_free(bn->d);
  bn->d = grown;
  bn->dmax = static_cast<int>(words);
  return 1;
}

int bn_expand(BIGNUM* bn, std::size_t bits) {
  if (bits + (BN_BITS2 - 1) < bits) {
    OPENSSL_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  return bn_wexpand(bn, (bits + (BN_BITS2 - 1)) / BN_BITS2);
}

int bn_resize_words(BIGNUM* bn, std::size_t words) {
  const auto width = static_cast<std::size_t>(bn->width);
  if (width <= words) {
    if (!bn_wexpand(bn, words)) {
      return 0;
    }
    if (words > width) {
      std::memset(bn->d + width, 0, sizeof(BN_ULONG) * (words - width));
    }
    bn->width = static_cast<int>(words);
    return 1;
  }
  if (!bn_fits_in_words(bn, words)) {
    OPENSSL_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  bn->width = static_cast<int>(words);
  return 1;
}

void bn_set_static_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num) {
  QIZ_LC_ASSERT(num <= static_cast<std::size_t>(BN_MAX_WORDS));
  if ((bn->flags & BN_FLG_STATIC_DATA) == 0) {
    OPENSSL_free(bn->d);
  }
  // Static words are only ever read through this object.
  bn->d = const_cast<BN_ULONG*>(words);
  bn->width = static_cast<int>(num);
  bn->dmax = static_cast<int>(num);
  bn->neg = 0;
  bn->flags |= BN_FLG_STATIC_DATA;
}

int bn_set_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num) {
  if (!bn_wexpand(bn, num)) {
    return 0;
  }
  if (num != 0) {
    std::memmove(bn->d, words, sizeof(BN_ULONG) * num);
  }
  bn->width = static_cast<int>(num);
  bn->neg = 0;
  return 1;
}

int bn_copy_words(BN_ULONG* out, std::size_t num, const BIGNUM* bn) {
  if (bn->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const auto width = static_cast<std::size_t>(bn->width);
  if (width > num) {
    if (!bn_fits_in_words(bn, num)) {
      OPENSSL_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
      return 0;
    }
    std::memcpy(out, bn->d, sizeof(BN_ULONG) * num);
    return 1;
  }
  if (width != 0) {
    std::memcpy(out, bn->d, sizeof(BN_ULONG) * width);
  }
  if (num > width) {
    std::memset(out + width, 0, sizeof(BN_ULONG) * (num - width));
  }
  return 1;
}

int bn_minimal_width(const BIGNUM* bn) {
  int width = bn->width;
  while (width > 0 && bn->d[width - 1] == 0) {
    --width;
  }
  return width;
}

void bn_set_minimal_width(BIGNUM* bn) {
  bn->width = bn_minimal_width(bn);
  if (bn->width == 0) {
    bn->neg = 0;
  }
}

}  // namespace qiz::lc::bn

using qiz::lc::bn::bn_set_static_words;
using qiz::lc::bn::bn_wexpand;
using qiz::lc::bn::BN_FLG_MALLOCED;
using qiz::lc::bn::BN_FLG_STATIC_DATA;

BIGNUM* BN_new() {
  auto* bn = static_cast<BIGNUM*>(OPENSSL_zalloc(sizeof(BIGNUM)));
  if (bn == nullptr) {
    return nullptr;
  }
  bn->flags = BN_FLG_MALLOCED;
  return bn;
}

void BN_init(BIGNUM* bn) { std::memset(bn, 0, sizeof *bn); }

void BN_free(BIGNUM* bn) {
  if (bn == nullptr) {
    return;
  }
  if ((bn->flags & BN_FLG_MALLOCED) != 0) {
    if ((bn->flags & BN_FLG_STATIC_DATA) == 0) {
      OPENSSL_free(bn->d);
    }
    OPENSSL_free(bn);
    return;
  }
  qiz::lc::bn::release_words(bn);
}

void BN_clear_free(BIGNUM* bn) { BN_free(bn); }

BIGNUM* BN_copy(BIGNUM* dst, const BIGNUM* src) {
  if (dst == src) {
    return dst;
  }
  if (!bn_wexpand(dst, static_cast<std::size_t>(src->width))) {
    return nullptr;
  }
  if (src->width != 0) {
    std::memcpy(dst->d, src->d, sizeof(BN_ULONG) * static_cast<std::size_t>(src->width));
  }
  dst->width = src->width;
  dst->neg = src->neg;
  return dst;
}

BIGNUM* BN_dup(const BIGNUM* src) {
  if (src == nullptr) {
    return nullptr;
  }
  BIGNUM* copy = BN_new();
  if (copy == nullptr) {
    return nullptr;
  }
  if (BN_copy(copy, src) == nullptr) {
    BN_free(copy);
    return nullptr;
  }
  return copy;
}

void BN_zero(BIGNUM* bn) {
  bn->width = 0;
  bn->neg = 0;
}

int BN_one(BIGNUM* bn) { return BN_set_word(bn, 1); }

int BN_set_word(BIGNUM* bn, BN_ULONG value) {
  if (value == 0) {
    BN_zero(bn);
    return 1;
  }
  if (!bn_wexpand(bn, 1)) {
    return 0;
  }
  bn->neg = 0;
  bn->d[0] = value;
  bn->width = 1;
  return 1;
}

namespace {

const BN_ULONG kOneWord = 1;
BIGNUM value_one;
CRYPTO_once_t value_one_once = CRYPTO_ONCE_INIT;

void init_value_one() { bn_set_static_words(&value_one, &kOneWord, 1); }

}  // namespace

const BIGNUM* BN_value_one() {
  CRYPTO_once(&value_one_once, init_value_one);
  return &value_one;
}

int BN_is_negative(const BIGNUM* bn) { return bn->neg != 0; }

void BN_set_negative(BIGNUM* bn, int sign) { bn->neg = sign != 0 && !BN_is_zero(bn); }
