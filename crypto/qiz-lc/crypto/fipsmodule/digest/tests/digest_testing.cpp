/*
 * Computes digests in one call or through a context and reports a failed step to the running test
 * without stopping it. Both ways choose the output length by the XOF flag, so their results can be
 * compared directly. in_pieces sets up a context, feeds it and hands it to finish.
 */
#include "crypto/qiz-lc/crypto/fipsmodule/digest/tests/digest_testing.hpp"

#include <gtest/gtest.h>

namespace qiz::lc::digest_testing {
namespace {

bool is_xof(const EVP_MD* md) { return (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0; }

}  // namespace

Bytes one_shot(const EVP_MD* md, std::span<const std::uint8_t> message, std::size_t xof_len) {
  const std::size_t len = is_xof(md) ? xof_len : EVP_MD_size(md);
  // A real buffer even for no output: a null one is refused.
  Bytes out(len + 1);
  // Carries the wanted length into the call, which is how an XOF learns it, and the written length
  // out.
  auto out_size = static_cast<unsigned>(len);
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &out_size, md, nullptr), 1);
  EXPECT_EQ(out_size, len);
  out.resize(len);
  return out;
}

Bytes finish(EVP_MD_CTX* ctx, std::size_t xof_len) {
  const EVP_MD* md = EVP_MD_CTX_md(ctx);
  if (is_xof(md)) {
    Bytes out(xof_len + 1);
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), xof_len), 1);
    out.resize(xof_len);
    return out;
  }
  Bytes out(EVP_MD_size(md));
  unsigned out_size = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &out_size), 1);
  EXPECT_EQ(out_size, out.size());
  return out;
}

Bytes in_pieces(const EVP_MD* md, std::span<const std::uint8_t> message, const std::vector<std::size_t>& cuts,
                std::size_t xof_len) {
  Context ctx;
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    // Cuts must ascend and stay within the message, or the unsigned difference wraps around.
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), message.data() + at, cut - at), 1);
    at = cut;
  }
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), message.data() + at, message.size() - at), 1);
  return finish(ctx.get(), xof_len);
}

}  // namespace qiz::lc::digest_testing
