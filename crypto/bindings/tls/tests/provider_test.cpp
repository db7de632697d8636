/*
 * Checks the TLS hash and HMAC wrappers against known SHA-256 and HMAC-SHA-256 values. The hash
 * test runs one context and a fork of it through the same input and compares both with the
 * one-shot digest. The HMAC test hands a computed tag to the comparison with an equal, an altered
 * and a shortened value.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "crypto/bindings/tls/tls_hash.hpp"
#include "crypto/bindings/tls/tls_hmac.hpp"
#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::bindings {
namespace {

using testing::hex;

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

testing::Bytes bytes_of(std::span<const std::uint8_t> digest) { return {digest.begin(), digest.end()}; }

const char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(TlsProvider, HashForkFinishesAtTheForkAndBothContextsRunOn) {
  auto context = tls_hash::start(digest::kSha256);
  // With no update yet, this is the digest of empty input; the context must still accept the
  // updates below.
  EXPECT_EQ(hex(kSha256Empty), bytes_of(context->fork_finish().bytes()));
  context->update(text("a"));
  auto fork = context->fork();
  context->update(text("bc"));
  fork->update(text("bc"));
  // State shared between the two contexts would have hashed "abcbc" here instead of "abc".
  EXPECT_EQ(hex(kSha256Abc), bytes_of(std::move(*fork).finish().bytes()));
  EXPECT_EQ(hex(kSha256Abc), bytes_of(context->fork_finish().bytes()));
  EXPECT_EQ(hex(kSha256Abc), bytes_of(std::move(*context).finish().bytes()));
  EXPECT_EQ(hex(kSha256Abc), bytes_of(tls_hash::hash(digest::kSha256, text("abc")).bytes()));
}

TEST(TlsProvider, HmacSignsAndComparesInConstantTime) {
  // RFC 4231, test case 2.
  const auto tag = tls_hmac::sign(digest::kSha256, text("Jefe"), text("what do ya want for nothing?"));
  const auto expected = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(tls_hmac::constant_time_equal(tag.bytes(), expected));
  auto flipped = expected;
  flipped.back() ^= 1;
  EXPECT_FALSE(tls_hmac::constant_time_equal(tag.bytes(), flipped));
  // The first 31 bytes match, so only the length can make this comparison fail.
  EXPECT_FALSE(tls_hmac::constant_time_equal(tag.bytes(), std::span(expected).first(31)));
}

}  // namespace
}  // namespace kelvo::crypto::bindings
