#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

class QizLcBnObject : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
};

TEST_F(QizLcBnObject, FreeingACallerOwnedNumberForgetsItsWordsSoItCanBeSetAgain) {
  BIGNUM bn;
  BN_init(&bn);
  ASSERT_TRUE(BN_set_word(&bn, 7));
  BN_set_negative(&bn, 1);
  BN_free(&bn);
  EXPECT_EQ(bn.d, nullptr);
  EXPECT_EQ(bn.width, 0);
  EXPECT_EQ(bn.dmax, 0);
  EXPECT_EQ(bn.neg, 0);
  // Set again after the cleanup: it must allocate rather than write through d.
  ASSERT_TRUE(BN_set_word(&bn, 9));
  EXPECT_EQ(words_of(&bn), Words{9});
  BN_free(&bn);
}

struct Release {
  std::size_t count = 0;
  std::size_t size = 0;
};
Release releases;

void count_release(const void*, std::size_t block_size) {
  ++releases.count;
  releases.size = block_size;
}

TEST_F(QizLcBnObject, FreeingAMallocedStaticWordsNumberReleasesTheStructureOnly) {
  const BN_ULONG words[2] = {0x1234, 0x5678};
  BIGNUM* bn = BN_new();
  ASSERT_NE(bn, nullptr);
  ASSERT_TRUE(BN_set_word(bn, 1));  // owned words, released by the switch
  bn_set_static_words(bn, words, 2);
  EXPECT_EQ(bn->flags, BN_FLG_MALLOCED | BN_FLG_STATIC_DATA);
  releases = {};
  qiz::lc::mem::set_release_observer(count_release);
  BN_free(bn);
  qiz::lc::mem::set_release_observer(nullptr);
  EXPECT_EQ(releases.count, 1u);
  EXPECT_EQ(releases.size, sizeof(BIGNUM) + 8);
  EXPECT_EQ(words[0], 0x1234u);
  EXPECT_EQ(words[1], 0x5678u);
}

TEST_F(QizLcBnObject, GrowthFailuresLeaveTheNumberUnchanged) {
  static const BN_ULONG kStatic[3] = {5, 0, 1};
  struct Case {
    const char* name;
    bool static_words;
    std::function<int(BIGNUM*)> grow;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"beyond the largest width", false, [](BIGNUM* bn) { return bn_wexpand(bn, 0x800000); },
       ERR_PACK(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG)},
      {"bits beyond the size type", false,
       [](BIGNUM* bn) { return bn_expand(bn, SIZE_MAX - 10); },
       ERR_PACK(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG)},
      {"static words", true, [](BIGNUM* bn) { return bn_wexpand(bn, 4); },
       ERR_PACK(ERR_LIB_BN, BN_R_EXPAND_ON_STATIC_BIGNUM_DATA)},
      {"resize dropping a non-zero word", false,
       [](BIGNUM* bn) { return bn_resize_words(bn, 1); },
       ERR_PACK(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BnPtr bn = make_bn({5, 0, 1});
    ASSERT_NE(bn, nullptr);
    if (c.static_words) {
      bn_set_static_words(bn.get(), kStatic, 3);
    }
    const BN_ULONG* d = bn->d;
    const int dmax = bn->dmax;
    EXPECT_EQ(c.grow(bn.get()), 0);
    EXPECT_EQ(bn->d, d);
    EXPECT_EQ(bn->dmax, dmax);
    EXPECT_EQ(words_of(bn.get()), (Words{5, 0, 1}));
    EXPECT_EQ(take_error(), c.error);
  }
}

TEST_F(QizLcBnObject, ResizeGrowsWithZerosAndShrinksOverZeroWordsOnly) {
  BnPtr bn = make_bn({7, 0});
  ASSERT_TRUE(bn_resize_words(bn.get(), 4));
  EXPECT_EQ(words_of(bn.get()), (Words{7, 0, 0, 0}));
  ASSERT_TRUE(bn_resize_words(bn.get(), 1));
  EXPECT_EQ(words_of(bn.get()), Words{7});
  ASSERT_TRUE(bn_wexpand(bn.get(), 10));
  EXPECT_EQ(bn->width, 1);  // expanding never changes the width
}

TEST_F(QizLcBnObject, CopiesKeepWidthAndSign) {
  BnPtr a = make_bn({1, 2, 0}, true);
  BnPtr copy(BN_dup(a.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(words_of(copy.get()), (Words{1, 2, 0}));
  EXPECT_EQ(copy->neg, 1);
  EXPECT_EQ(BN_dup(nullptr), nullptr);
  BnPtr target = make_bn({9, 9, 9, 9, 9});
  EXPECT_EQ(BN_copy(target.get(), a.get()), target.get());
  EXPECT_EQ(words_of(target.get()), (Words{1, 2, 0}));
  EXPECT_EQ(target->neg, 1);
}

TEST_F(QizLcBnObject, ValueOneIsOneSharedConstant) {
  std::vector<const BIGNUM*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = BN_value_one(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(std::set<const BIGNUM*>(seen.begin(), seen.end()).size(), 1u);
  const BIGNUM* one = seen[0];
  EXPECT_TRUE(BN_is_one(one));
  EXPECT_EQ(one->width, 1);
  EXPECT_EQ(one->dmax, 1);
  EXPECT_EQ(one->flags, BN_FLG_STATIC_DATA);
}

int stop_at_second(int, int n, BN_GENCB*) { return n < 1 ? 1 : 0; }

TEST_F(QizLcBnObject, ProgressCallbackResultByType) {
  EXPECT_EQ(BN_GENCB_call(nullptr, 0, 5), 1);
  BN_GENCB* cb = BN_GENCB_new();
  ASSERT_NE(cb, nullptr);
  int arg = 0;
  BN_GENCB_set(cb, stop_at_second, &arg);
  EXPECT_EQ(BN_GENCB_get_arg(cb), &arg);
  struct Case {
    std::uint8_t type;
    int n;
    int expected;
  };
  const Case cases[] = {
      {BN_GENCB_GENERIC, 0, 1}, {BN_GENCB_GENERIC, 1, 0},  // passed back
      {BN_GENCB_OLD, 0, 1},     {BN_GENCB_OLD, 1, 1},      // ignored: never stops
      {0, 0, 0},                {3, 0, 0},                 // unknown
  };
  for (const Case& c : cases) {
    cb->type = c.type;
    EXPECT_EQ(BN_GENCB_call(cb, 0, c.n), c.expected) << int{c.type} << " " << c.n;
  }
  BN_GENCB_free(cb);
}

TEST_F(QizLcBnObject, SettingAndZeroing) {
  BnPtr bn = make_bn({3, 4});
  ASSERT_TRUE(BN_one(bn.get()));
  EXPECT_EQ(words_of(bn.get()), Words{1});
  ASSERT_TRUE(BN_set_word(bn.get(), 0));
  EXPECT_EQ(bn->width, 0);
  BnPtr negative = make_bn({4}, true);
  BN_zero(negative.get());
  EXPECT_EQ(negative->width, 0);
  EXPECT_EQ(negative->neg, 0);
  EXPECT_TRUE(negative->dmax >= 1);  // storage kept
}

TEST(QizLcBnObjectDeathTest, TooManyStaticWordsAborts) {
  BIGNUM bn;
  BN_init(&bn);
  const BN_ULONG word = 1;
  EXPECT_DEATH(bn_set_static_words(&bn, &word, 0x800000),
               "num <= static_cast<std::size_t>\\(BN_MAX_WORDS\\)");
}

}  // namespace
