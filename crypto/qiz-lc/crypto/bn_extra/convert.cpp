// Numbers from hexadecimal and decimal text, as key-generation settings give
// them. Digit runs are capped so that no size computation can overflow.
#include <algorithm>
#include <climits>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace {

constexpr int kHexDigitsPerWord = 2 * sizeof(BN_ULONG);
// 10^19, the largest power of ten in a word.
constexpr int kDecimalDigitsPerWord = 19;
constexpr BN_ULONG kDecimalWordBase = 0x8ac7230489e80000;

// Fills bn from in_len hexadecimal digits, a word from each 16 at the end.
int decode_hex(BIGNUM* bn, const char* in, int in_len) {
  if (in_len > INT_MAX / 4) {
    OPENSSL_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!qiz::lc::bn::bn_expand(bn, static_cast<std::size_t>(in_len) * 4)) {
    return 0;
  }
  int words = 0;
  while (in_len > 0) {
    const int todo = std::min(kHexDigitsPerWord, in_len);
    BN_ULONG word = 0;
    for (int j = in_len - todo; j < in_len; ++j) {
      std::uint8_t digit = 0;
      const int is_digit = OPENSSL_fromxdigit(&digit, in[j]);
      QIZ_LC_ASSERT(is_digit);
      word = (word << 4) | digit;
    }
    bn->d[words++] = word;
    in_len -= todo;
  }
  bn->width = words;
  return 1;
}

// Fills bn from in_len decimal digits in chunks of 19, the short one first.
int decode_dec(BIGNUM* bn, const char* in, int in_len) {
  int chunk = in_len % kDecimalDigitsPerWord;
  if (chunk == 0) {
    chunk = kDecimalDigitsPerWord;
  }
  for (int start = 0; start < in_len; start += chunk, chunk = kDecimalDigitsPerWord) {
    BN_ULONG word = 0;
    for (int j = start; j < start + chunk; ++j) {
      word = word * 10 + static_cast<BN_ULONG>(in[j] - '0');
    }
    if (!BN_mul_word(bn, kDecimalWordBase) || !BN_add_word(bn, word)) {
      return 0;
    }
  }
  return 1;
}

using Decoder = int (*)(BIGNUM* bn, const char* in, int in_len);

// The shared scheme of BN_hex2bn and BN_dec2bn: an optional '-', a run of
// digits (what follows is ignored), and the count of characters used.
int parse_number(BIGNUM** outp, const char* in, Decoder decode, int (*is_digit)(int)) {
  if (in == nullptr || *in == '\0') {
    return 0;
  }
  const int neg = *in == '-' ? 1 : 0;
  in += neg;
  int num = 0;
  while (num + neg < INT_MAX && is_digit(static_cast<unsigned char>(in[num]))) {
    ++num;
  }
  if (num == 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_INVALID_INPUT);
    return 0;
  }
  if (outp == nullptr) {
    return num + neg;
  }
  BIGNUM* ret = *outp;
  if (ret == nullptr) {
    ret = BN_new();
    if (ret == nullptr) {
      return 0;
    }
  } else {
    BN_zero(ret);
  }
  if (!decode(ret, in, num)) {
    if (*outp == nullptr) {
      BN_free(ret);
    }
    return 0;
  }
  qiz::lc::bn::bn_set_minimal_width(ret);
  BN_set_negative(ret, neg);
  *outp = ret;
  return num + neg;
}

}  // namespace

int BN_hex2bn(BIGNUM** outp, const char* in) {
  return parse_number(outp, in, decode_hex, OPENSSL_isxdigit);
}

int BN_dec2bn(BIGNUM** outp, const char* in) {
  return parse_number(outp, in, decode_dec, OPENSSL_isdigit);
}

int BN_asc2bn(BIGNUM** outp, const char* in) {
  const char* const whole = in;
  if (*in == '-') {
    ++in;
  }
  if (in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    if (!BN_hex2bn(outp, in + 2)) {
      return 0;
    }
  } else if (!BN_dec2bn(outp, in)) {
    return 0;
  }
  // A null output only counts the characters: there is no number to sign.
  if (*whole == '-' && outp != nullptr) {
    BN_set_negative(*outp, 1);
  }
  return 1;
}
