#include "crypto/qiz-lc/crypto/fipsmodule/hmac/tests/hmac_testing.hpp"

#include <gtest/gtest.h>
#include <qiz-lc/hmac.h>

namespace qiz::lc::hmac_testing {
namespace {

Bytes digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(EVP_MD_size(md));
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr), 1);
  return out;
}

}  // namespace

Bytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
           const std::vector<std::size_t>& cuts) {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  EXPECT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), md, nullptr), 1);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    EXPECT_EQ(HMAC_Update(&ctx, message.data() + at, cut - at), 1);
    at = cut;
  }
  EXPECT_EQ(HMAC_Update(&ctx, message.data() + at, message.size() - at), 1);
  Bytes out(EVP_MD_size(md));
  unsigned out_len = 0;
  EXPECT_EQ(HMAC_Final(&ctx, out.data(), &out_len), 1);
  EXPECT_EQ(out_len, out.size());
  HMAC_CTX_cleanup(&ctx);
  return out;
}

Bytes hmac_formula(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  const std::size_t block = EVP_MD_block_size(md);
  Bytes k = key.size() > block ? digest(md, key) : Bytes(key.begin(), key.end());
  k.resize(block);
  Bytes inner;
  for (const std::uint8_t byte : k) {
    inner.push_back(byte ^ 0x36);
  }
  inner.insert(inner.end(), message.begin(), message.end());
  Bytes outer;
  for (const std::uint8_t byte : k) {
    outer.push_back(byte ^ 0x5c);
  }
  const Bytes inner_digest = digest(md, inner);
  outer.insert(outer.end(), inner_digest.begin(), inner_digest.end());
  return digest(md, outer);
}

}  // namespace qiz::lc::hmac_testing
