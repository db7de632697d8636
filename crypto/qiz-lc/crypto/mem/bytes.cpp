// Secure zeroing, constant-time comparison and ASCII digit helpers.
#include <cstdint>
#include <cstring>

#include <qiz-lc/mem.h>

void OPENSSL_cleanse(void* ptr, size_t len) {
  if (ptr == nullptr || len == 0) {
    return;
  }
  std::memset(ptr, 0, len);
  // The barrier makes the zeroed bytes observable, so the store cannot be
  // dropped as dead even when the block is released right after.
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::uint64_t acc = 0;
  auto fold_word = [&](std::size_t at) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&v, y + at, sizeof v);
    acc |= u ^ v;
  };
  std::size_t i = 0;
  for (; len - i >= 16; i += 16) {
    fold_word(i);
    fold_word(i + 8);
  }
  if (len - i >= 8) {
    fold_word(i);
    i += 8;
  }
  for (; i < len; ++i) {
    acc |= static_cast<std::uint64_t>(x[i] ^ y[i]);
  }
  acc |= acc >> 32;
  acc |= acc >> 16;
  acc |= acc >> 8;
  return static_cast<int>(acc & 0xff);
}

size_t OPENSSL_strnlen(const char* s, size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != '\0') {
    ++n;
  }
  return n;
}

int OPENSSL_isdigit(int c) { return c >= '0' && c <= '9'; }

int OPENSSL_isxdigit(int c) {
  const int upper = c & ~0x20;
  return OPENSSL_isdigit(c) || (upper >= 'A' && upper <= 'F');
}

int OPENSSL_fromxdigit(uint8_t* out, int c) {
  if (OPENSSL_isdigit(c)) {
    *out = static_cast<uint8_t>(c - '0');
    return 1;
  }
  if (OPENSSL_isxdigit(c)) {
    *out = static_cast<uint8_t>((c & ~0x20) - 'A' + 10);
    return 1;
  }
  return 0;
}
