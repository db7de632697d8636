/*
 * Checks the byte helpers, the hex decoder and the malloc-based formatter against fixed tables and
 * independently computed results. Inputs are chosen around boundaries: the stage lengths of
 * CRYPTO_memcmp, the read limit of OPENSSL_hexstr2buf and the first buffer size of
 * OPENSSL_vasprintf_system. Guard bytes and preset outputs show whether a call touched memory it
 * should have left alone.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/mem.h>

namespace {

TEST(QizLcCleanse, ZeroesAndIgnoresNullOrEmpty) {
  unsigned char buf[5] = {1, 2, 3, 4, 5};
  OPENSSL_cleanse(buf + 1, 3);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1] | buf[2] | buf[3], 0);
  EXPECT_EQ(buf[4], 5);
  OPENSSL_cleanse(nullptr, 10);
  OPENSSL_cleanse(buf, 0);
  EXPECT_EQ(buf[0], 1);
}

TEST(QizLcMemcmpTable, ResultIsTheOrOfTheXorOfEveryBytePair) {
  // Lengths cover each stage: 16-byte blocks, the 8-byte word, single bytes.
  struct Case {
    size_t len;
    std::vector<std::pair<size_t, unsigned char>> flips;  // offset, xor mask
    int expected;
  };
  const Case cases[] = {
      {0, {}, 0},
      {1, {}, 0},
      {1, {{0, 0x01}}, 0x01},
      {7, {{6, 0x80}}, 0x80},
      {8, {{7, 0x40}}, 0x40},
      {15, {{0, 0x01}, {14, 0x80}}, 0x81},
      {16, {{15, 0x02}}, 0x02},
      {17, {{16, 0xff}}, 0xff},
      {24, {{3, 0x10}, {20, 0x01}}, 0x11},
      {33, {{32, 0x04}}, 0x04},
      {100, {{50, 0x0f}, {99, 0xf0}}, 0xff},
      {100, {}, 0},
  };
  for (const Case& c : cases) {
    // One byte more than len gives the guard byte a place, even when len is 0.
    std::vector<unsigned char> a(c.len + 1);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    std::vector<unsigned char> b = a;
    for (auto [offset, mask] : c.flips) {
      b[offset] ^= mask;
    }
    // The byte past len differs and must not be read into the result.
    b[c.len] ^= 0x55;
    // For len 24, the 16-byte stage sees 0x10 at offset 3 and the word stage sees 0x01 at offset
    // 20, giving 0x11.
    EXPECT_EQ(CRYPTO_memcmp(a.data(), b.data(), c.len), c.expected) << "len " << c.len;
  }
}

TEST(QizLcStrnlen, StopsAtNulOrMaximum) {
  EXPECT_EQ(OPENSSL_strnlen("abc", 10), 3u);
  EXPECT_EQ(OPENSSL_strnlen("abc", 2), 2u);
  EXPECT_EQ(OPENSSL_strnlen("", 5), 0u);
  EXPECT_EQ(OPENSSL_strnlen("abc", 0), 0u);
}

TEST(QizLcDigits, ClassifyEveryByte) {
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(OPENSSL_isdigit(c) != 0, digit) << c;
    EXPECT_EQ(OPENSSL_isxdigit(c) != 0, xdigit) << c;
    // No hex digit has the value 0xee, so finding it afterwards proves that a rejected character
    // left out untouched.
    uint8_t out = 0xee;
    EXPECT_EQ(OPENSSL_fromxdigit(&out, c) != 0, xdigit) << c;
    if (xdigit) {
      EXPECT_EQ(out, std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16)) << c;
    } else {
      EXPECT_EQ(out, 0xee) << c;
    }
  }
}

TEST(QizLcHexstr2buf, DecodesStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"0aFf", true, {0x0a, 0xff}},
      {"", true, {}},
      {"00", true, {0x00}},
      {"abc", false, {}},
      {"0g", false, {}},
      {"g0", false, {}},
      {"0 ", false, {}},
      // 32767 characters or more are always odd after the read limit.
      {std::string(32767, 'a'), false, {}},
      {std::string(40000, 'a'), false, {}},
  };
  for (const Case& c : cases) {
    size_t len = 12345;
    uint8_t* buf = OPENSSL_hexstr2buf(c.text.c_str(), &len);
    EXPECT_EQ(buf != nullptr, c.ok) << c.text.substr(0, 8);
    if (buf != nullptr) {
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), c.bytes);
    }
    // Failed cases pass null here, which OPENSSL_free accepts.
    OPENSSL_free(buf);
  }
  size_t len;
  EXPECT_EQ(OPENSSL_hexstr2buf(nullptr, &len), nullptr);
  EXPECT_EQ(OPENSSL_hexstr2buf("00", nullptr), nullptr);
  // 32766 is the largest even length below the read limit and decodes to 16383 bytes.
  uint8_t* longest = OPENSSL_hexstr2buf(std::string(32766, 'f').c_str(), &len);
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(len, 16383u);
  OPENSSL_free(longest);
}

// Turns variadic arguments into the va_list that OPENSSL_vasprintf_system takes.
int format(char** out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = OPENSSL_vasprintf_system(out, fmt, args);
  va_end(args);
  return n;
}

TEST(QizLcVasprintfSystem, FormatsShortAndLongTexts) {
  // The text is width + 3 characters, so widths 0 and 5 fit the first 64-byte buffer, while 63
  // already makes 66 characters and needs the second pass.
  for (size_t width : {0u, 5u, 63u, 64u, 1000u}) {
    char* out = nullptr;
    const int n = format(&out, "%s|%d", std::string(width, 'x').c_str(), 42);
    ASSERT_EQ(n, static_cast<int>(width + 3)) << width;
    EXPECT_EQ(std::string(out), std::string(width, 'x') + "|42");
    // The text comes from std::malloc with no size header, so it must go to std::free and not to
    // OPENSSL_free.
    std::free(out);
  }
}

}  // namespace
