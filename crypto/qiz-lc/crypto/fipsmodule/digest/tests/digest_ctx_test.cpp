// Digest contexts: finishing fixed and extendable output, reuse of the state
// buffer, copies, and the ownership of an attached key-operation context.
#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/digest/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/tests/digest_testing.hpp"

namespace qiz::lc::digest_testing {
namespace {

using kelvo::crypto::testing::encode_hex;

void expect_error(int reason) {
  const uint32_t packed = ERR_peek_last_error();
  EXPECT_EQ(ERR_GET_LIB(packed), ERR_LIB_DIGEST);
  EXPECT_EQ(ERR_GET_REASON(packed), reason);
  ERR_clear_error();
}

TEST(QizLcDigestContext, OneShotSha256OfNothing) {
  uint8_t out[EVP_MAX_MD_SIZE] = {};
  unsigned out_size = 0;
  ASSERT_EQ(EVP_Digest(nullptr, 0, out, &out_size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(out_size, 32u);
  EXPECT_EQ(encode_hex({out, 32}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(QizLcDigestContext, ExtendableOutputNeedsItsOwnFinal) {
  Context ctx;
  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
  uint8_t out[32];
  EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out, nullptr), 0);
  expect_error(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
  // Still usable.
  ASSERT_EQ(EVP_DigestFinalXOF(ctx.get(), out, sizeof out), 1);
  EXPECT_EQ(encode_hex(out), "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8");
  EXPECT_EQ(EVP_MD_CTX_md(ctx.get()), nullptr) << "the extendable-output final empties the context";

  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out, sizeof out), 0);
  expect_error(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
}

TEST(QizLcDigestContext, OneShotExtendableOutputWritesTheAskedLength) {
  Bytes out(120, 0xee);
  unsigned out_size = 100;
  ASSERT_EQ(EVP_Digest("abc", 3, out.data(), &out_size, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(encode_hex({out.data(), 8}), "483366601360a877");
  EXPECT_EQ(Bytes(out.begin() + 100, out.end()), Bytes(20, 0xee));

  EXPECT_EQ(EVP_Digest("abc", 3, out.data(), nullptr, EVP_shake256(), nullptr), 0);
  expect_error(ERR_R_PASSED_NULL_PARAMETER);
}

TEST(QizLcDigestContext, EmptyContextRefusesQuietly) {
  Context ctx;
  ERR_clear_error();
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 0);
  uint8_t out[EVP_MAX_MD_SIZE];
  EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out, nullptr), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(EVP_MD_CTX_md(nullptr), nullptr);
  EXPECT_EQ(EVP_MD_CTX_cleanup(nullptr), 1);
}

TEST(QizLcDigestContext, FinalKeepsTheMethodForAFreshStartInTheSameBuffer) {
  Context ctx;
  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
  const void* buffer = ctx.get()->md_data;
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "xyz", 3), 1);
  const Bytes first = finish(ctx.get());
  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
  EXPECT_EQ(ctx.get()->md_data, buffer);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
  EXPECT_EQ(encode_hex(finish(ctx.get())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(EVP_MD_CTX_size(ctx.get()), 32u);
  EXPECT_NE(first, Bytes(32));
}

TEST(QizLcDigestContext, CopyReusesTheBufferAndRunsOnItsOwn) {
  Context source;
  Context copy;
  ASSERT_EQ(EVP_DigestInit_ex(source.get(), EVP_sha256(), nullptr), 1);
  ASSERT_EQ(EVP_DigestInit_ex(copy.get(), EVP_sha256(), nullptr), 1);
  const void* copy_buffer = copy.get()->md_data;
  ASSERT_EQ(EVP_DigestUpdate(source.get(), "ab", 2), 1);
  ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), source.get()), 1);
  EXPECT_EQ(copy.get()->md_data, copy_buffer);
  ASSERT_EQ(EVP_DigestUpdate(source.get(), "c", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(copy.get(), "d", 1), 1);
  EXPECT_EQ(finish(source.get()), one_shot(EVP_sha256(), Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(finish(copy.get()), one_shot(EVP_sha256(), Bytes{'a', 'b', 'd'}));
}

TEST(QizLcDigestContext, CopyOfAnEmptyContextFails) {
  Context empty;
  Context copy;
  EXPECT_EQ(EVP_MD_CTX_copy_ex(copy.get(), empty.get()), 0);
  expect_error(DIGEST_R_INPUT_NOT_INITIALIZED);
  EXPECT_EQ(EVP_MD_CTX_copy(copy.get(), nullptr), 0);
  expect_error(DIGEST_R_INPUT_NOT_INITIALIZED);
}

// A stand-in for key-operation contexts that counts what happens to them.
struct FakeKeyContexts {
  static inline int live = 0;
  static inline int dups = 0;
  static inline EVP_PKEY_CTX* const kBorrowed = reinterpret_cast<EVP_PKEY_CTX*>(0x1000);

  static void free(EVP_PKEY_CTX* pctx) {
    if (pctx != nullptr) {
      EXPECT_NE(pctx, kBorrowed) << "a borrowed context was freed";
      --live;
      delete reinterpret_cast<int*>(pctx);
    }
  }
  static EVP_PKEY_CTX* dup(EVP_PKEY_CTX* /*pctx*/) {
    ++live;
    ++dups;
    return reinterpret_cast<EVP_PKEY_CTX*>(new int(0));
  }
};

constexpr evp_md_pctx_ops kFakeOps = {FakeKeyContexts::free, FakeKeyContexts::dup};

TEST(QizLcDigestContext, CopyOwnsItsKeyContextWhileTheSourceBorrowsOne) {
  Context source;
  ASSERT_EQ(EVP_DigestInit_ex(source.get(), EVP_sha256(), nullptr), 1);
  source.get()->pctx = FakeKeyContexts::kBorrowed;
  source.get()->pctx_ops = &kFakeOps;
  source.get()->flags = EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
  {
    Context copy;
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), source.get()), 1);
    EXPECT_EQ(FakeKeyContexts::dups, 1);
    EXPECT_NE(copy.get()->pctx, FakeKeyContexts::kBorrowed);
    EXPECT_EQ(copy.get()->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX, 0u);
  }
  EXPECT_EQ(FakeKeyContexts::live, 0) << "the copy freed its own";
  EXPECT_EQ(EVP_MD_CTX_cleanup(source.get()), 1);
  EXPECT_EQ(source.get()->pctx, nullptr);
}

}  // namespace
}  // namespace qiz::lc::digest_testing
