// Numbers to and from unsigned big-endian bytes. The word and padded
// conversions run in time that depends only on the lengths, as secret values
// pass through them.
#include <algorithm>
#include <bit>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

constexpr std::size_t kWordBytes = sizeof(BN_ULONG);

// Byte k of the little-endian view of the words.
std::uint8_t byte_of_words(const BN_ULONG* words, std::size_t k) {
  return static_cast<std::uint8_t>(words[k / kWordBytes] >> (8 * (k % kWordBytes)));
}

// Whether every byte from num_bytes up is zero, ORed without an early exit.
bool fits_in_bytes(const BN_ULONG* words, std::size_t num_words, std::size_t num_bytes) {
  std::uint8_t surplus = 0;
  for (std::size_t k = num_bytes; k < num_words * kWordBytes; ++k) {
    surplus |= byte_of_words(words, k);
  }
  return surplus == 0;
}

}  // namespace

void bn_big_endian_to_words(BN_ULONG* out, std::size_t out_len, const std::uint8_t* in,
                            std::size_t in_len) {
  QIZ_LC_ASSERT(in_len <= out_len * kWordBytes);
  std::size_t i = 0;
  // Whole words from the end of the input, then the leading partial word.
  for (; in_len >= kWordBytes; ++i, in_len -= kWordBytes) {
    BN_ULONG word = 0;
    for (std::size_t b = in_len - kWordBytes; b < in_len; ++b) {
      word = (word << 8) | in[b];
    }
    out[i] = word;
  }
  if (in_len > 0) {
    BN_ULONG word = 0;
    for (std::size_t b = 0; b < in_len; ++b) {
      word = (word << 8) | in[b];
    }
    out[i++] = word;
  }
  std::fill(out + i, out + out_len, BN_ULONG{0});
}

void bn_words_to_big_endian(std::uint8_t* out, std::size_t out_len, const BN_ULONG* in,
                            std::size_t in_len) {
  QIZ_LC_ASSERT(constant_time_declassify_int(fits_in_bytes(in, in_len, out_len)));
  const std::size_t filled = std::min(out_len, in_len * kWordBytes);
  for (std::size_t k = 0; k < filled; ++k) {
    out[out_len - 1 - k] = byte_of_words(in, k);
  }
  std::fill(out, out + (out_len - filled), std::uint8_t{0});
}

void bn_assert_fits_in_bytes(const BIGNUM* bn, std::size_t num) {
  static_assert(std::endian::native == std::endian::little);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bn->d);
  const std::size_t total = static_cast<std::size_t>(bn->width) * kWordBytes;
  for (std::size_t i = num; i < total; ++i) {
    QIZ_LC_ASSERT(bytes[i] == 0);
  }
}

}  // namespace qiz::lc::bn

BIGNUM* BN_bin2bn(const uint8_t* in, size_t len, BIGNUM* ret) {
  BIGNUM* bn = ret != nullptr ? ret : BN_new();
  if (bn == nullptr) {
    return nullptr;
  }
  if (len == 0) {
    // Zero is never negative, even in a reused number.
    bn->width = 0;
    bn->neg = 0;
    return bn;
  }
  const std::size_t num_words = (len + sizeof(BN_ULONG) - 1) / sizeof(BN_ULONG);
  if (!qiz::lc::bn::bn_wexpand(bn, num_words)) {
    if (ret == nullptr) {
      BN_free(bn);
    }
    return nullptr;
  }
  qiz::lc::bn::bn_big_endian_to_words(bn->d, num_words, in, len);
  bn->width = static_cast<int>(num_words);
  bn->neg = 0;
  return bn;
}

size_t BN_bn2bin(const BIGNUM* in, uint8_t* out) {
  const std::size_t n = BN_num_bytes(in);
  qiz::lc::bn::bn_words_to_big_endian(out, n, in->d, static_cast<std::size_t>(in->width));
  return n;
}

int BN_bn2bin_padded(uint8_t* out, size_t len, const BIGNUM* in) {
  const auto width = static_cast<std::size_t>(in->width);
  if (!qiz::lc::constant_time_declassify_int(qiz::lc::bn::fits_in_bytes(in->d, width, len))) {
    return 0;
  }
  qiz::lc::bn::bn_words_to_big_endian(out, len, in->d, width);
  return 1;
}
