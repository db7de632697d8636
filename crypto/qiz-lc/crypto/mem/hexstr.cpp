/*
 * Decodes a NUL-terminated hex string into a newly allocated buffer of half its length, and treats
 * odd-length text or a non-hex character as failure.
 */
#include <cstddef>

#include <qiz-lc/mem.h>

namespace {

// Longest text read; an odd bound makes any longer text fail the even-length rule.
constexpr std::size_t kMaxHexText = 32767;

}  // namespace

uint8_t* OPENSSL_hexstr2buf(const char* str, size_t* out_len) {
  if (str == nullptr || out_len == nullptr) {
    return nullptr;
  }
  const std::size_t n = OPENSSL_strnlen(str, kMaxHexText);
  if (n % 2 != 0) {
    return nullptr;
  }
  auto* buf = static_cast<uint8_t*>(OPENSSL_zalloc(n / 2));
  if (buf == nullptr) {
    return nullptr;
  }
  for (std::size_t i = 0; i < n; i += 2) {
    uint8_t high;
    uint8_t low;
    if (!OPENSSL_fromxdigit(&high, str[i]) || !OPENSSL_fromxdigit(&low, str[i + 1])) {
      OPENSSL_free(buf);
      return nullptr;
    }
    // The first digit fills the upper four bits: "aF" gives 10 << 4 | 15 = 0xaf.
    buf[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  *out_len = n / 2;
  return buf;
}
