#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

class QizLcBnCtx : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ctx_.reset(BN_CTX_new());
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { qiz::lc::mem::fail_nth_allocation(0); }

  BN_CTX* ctx() { return ctx_.get(); }

 private:
  CtxPtr ctx_;
};

TEST_F(QizLcBnCtx, FramesHandOutZeroedNumbersAndTakeThemBackOnEnd) {
  BN_CTX_start(ctx());
  BIGNUM* outer = BN_CTX_get(ctx());
  ASSERT_NE(outer, nullptr);
  BN_CTX_start(ctx());
  BIGNUM* first = BN_CTX_get(ctx());
  BIGNUM* second = BN_CTX_get(ctx());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, outer);
  EXPECT_NE(second, first);
  ASSERT_TRUE(BN_set_word(first, 5));
  BN_set_negative(first, 1);
  BN_CTX_end(ctx());
  BN_CTX_start(ctx());
  BIGNUM* again = BN_CTX_get(ctx());
  EXPECT_EQ(again, first);  // the inner frame's numbers are free again
  EXPECT_EQ(again->width, 0);
  EXPECT_EQ(again->neg, 0);
  EXPECT_GE(again->dmax, 1);  // storage kept across frames
  BN_CTX_end(ctx());
  BN_CTX_end(ctx());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(QizLcBnCtx, AFrameThatCannotOpenFailsTheNextGetOnceAndEndsHarmlessly) {
  qiz::lc::mem::fail_nth_allocation(1);  // the frame array of the first start
  BN_CTX_start(ctx());
  ERR_clear_error();  // the allocator's own record
  EXPECT_EQ(BN_CTX_get(ctx()), nullptr);
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES));
  EXPECT_EQ(ERR_peek_last_error(), ERR_peek_error());  // exactly one
  ERR_clear_error();
  BN_CTX_start(ctx());
  EXPECT_EQ(BN_CTX_get(ctx()), nullptr);
  EXPECT_EQ(BN_CTX_get(ctx()), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  BN_CTX_end(ctx());
  BN_CTX_end(ctx());
  BN_CTX_end(ctx());  // more ends than frames: the failed pool ignores them
}

TEST_F(QizLcBnCtx, AScratchNumberThatCannotBeAllocatedFailsThePool) {
  BN_CTX_start(ctx());
  ASSERT_NE(BN_CTX_get(ctx()), nullptr);
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_EQ(BN_CTX_get(ctx()), nullptr);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES));
  ERR_clear_error();
  EXPECT_EQ(BN_CTX_get(ctx()), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  BN_CTX_end(ctx());
}

TEST_F(QizLcBnCtx, AWarmPoolStopsAllocating) {
  BnPtr m = make_bn({~BN_ULONG{0} - 58, ~BN_ULONG{0}, 0x7fffffff});
  BnPtr a = make_bn({3});
  BnPtr b = make_bn({~BN_ULONG{0}, 5});
  BnPtr r(BN_new());
  auto operation = [&] {
    BN_CTX_start(ctx());
    const bool ok = bn_mod_add_consttime(r.get(), a.get(), b.get(), m.get(), ctx()) &&
                    bn_mod_sub_consttime(r.get(), r.get(), a.get(), m.get(), ctx()) &&
                    bn_rshift_secret_shift(r.get(), r.get(), 3, ctx());
    BN_CTX_end(ctx());
    return ok;
  };
  ASSERT_TRUE(operation());
  const std::size_t before = qiz::lc::mem::allocation_count();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(operation());
  }
  EXPECT_EQ(qiz::lc::mem::allocation_count(), before);
}

TEST_F(QizLcBnCtx, ResizedFromThePoolOnlyWhenTooNarrow) {
  BnPtr wide = make_bn({1, 2, 0});
  BnPtr narrow = make_bn({1});
  BN_CTX_start(ctx());
  EXPECT_EQ(bn_resized_from_ctx(wide.get(), 2, ctx()), wide.get());
  const BIGNUM* resized = bn_resized_from_ctx(narrow.get(), 4, ctx());
  ASSERT_NE(resized, nullptr);
  EXPECT_NE(resized, narrow.get());
  EXPECT_EQ(words_of(resized), (Words{1, 0, 0, 0}));
  BN_CTX_end(ctx());
}

TEST(QizLcBnCtxDeathTest, PoolMisuseAborts) {
  EXPECT_DEATH(
      {
        BN_CTX* ctx = BN_CTX_new();
        BN_CTX_start(ctx);
        BN_CTX_get(ctx);
        BN_CTX_free(ctx);
      },
      "ctx->used == 0 \\|\\| ctx->error");
  EXPECT_DEATH(
      {
        BN_CTX* ctx = BN_CTX_new();
        BN_CTX_end(ctx);
      },
      "st->depth > 0");
  EXPECT_DEATH(
      {
        BN_CTX* ctx = BN_CTX_new();
        BnPtr bn = make_bn({1, 0, 7});
        BN_CTX_start(ctx);
        bn_resized_from_ctx(bn.get(), 2, ctx);
      },
      "bn_fits_in_words\\(bn, width\\)");
}

}  // namespace
