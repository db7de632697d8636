// Numbers to and from big-endian bytes: round trips at every length up to
// 600 bytes, the padded form's limits, and the size checks that abort.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

using Bytes = std::vector<std::uint8_t>;

TEST(QizLcBnBytes, RoundTripsKeepTheWidthOfLeadingZeroBytes) {
  std::mt19937_64 rng(102);
  for (std::size_t len = 0; len <= 600; ++len) {
    SCOPED_TRACE(testing::Message() << len << " bytes");
    Bytes in(len);
    for (auto& b : in) {
      b = static_cast<std::uint8_t>(rng());
    }
    // Up to nine leading zero bytes, so some whole top words are zero.
    const std::size_t zeros = std::min<std::size_t>(len, len % 10);
    std::fill(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(zeros), 0);

    BnPtr bn(BN_bin2bn(in.data(), in.size(), nullptr));
    ASSERT_NE(bn, nullptr);
    EXPECT_EQ(bn->width, static_cast<int>((len + 7) / 8));
    EXPECT_EQ(bn->neg, 0);

    Bytes padded(len, 0xaa);
    ASSERT_TRUE(BN_bn2bin_padded(padded.data(), padded.size(), bn.get()));
    EXPECT_EQ(padded, in);

    std::size_t first = 0;
    while (first < len && in[first] == 0) {
      ++first;
    }
    const Bytes minimal(in.begin() + static_cast<std::ptrdiff_t>(first), in.end());
    EXPECT_EQ(BN_num_bytes(bn.get()), minimal.size());
    Bytes out(minimal.size() + 1, 0xaa);
    EXPECT_EQ(BN_bn2bin(bn.get(), out.data()), minimal.size());
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), minimal);
    EXPECT_EQ(out.back(), 0xaa) << "wrote past BN_num_bytes";
  }
}

TEST(QizLcBnBytes, NineBytesEndingInOneAreTwoWordsAndOneByte) {
  const Bytes in = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  BnPtr bn(BN_bin2bn(in.data(), in.size(), nullptr));
  ASSERT_NE(bn, nullptr);
  EXPECT_EQ(words_of(bn.get()), (Words{1, 0}));
  EXPECT_EQ(BN_num_bytes(bn.get()), 1u);
}

TEST(QizLcBnBytes, NoBytesIntoANegativeNumberGiveANonNegativeZero) {
  BnPtr bn = make_bn({5}, true);
  ASSERT_EQ(BN_bin2bn(nullptr, 0, bn.get()), bn.get());
  EXPECT_TRUE(BN_is_zero(bn.get()));
  EXPECT_FALSE(BN_is_negative(bn.get()));
}

TEST(QizLcBnBytes, PaddedOutputThatIsTooSmallFailsQuietlyAndWritesNothing) {
  ERR_clear_error();
  const BnPtr bn = make_bn({0x0102, 0});
  Bytes one(1, 0xaa);
  EXPECT_FALSE(BN_bn2bin_padded(one.data(), one.size(), bn.get()));
  EXPECT_EQ(one, Bytes{0xaa});
  EXPECT_EQ(ERR_peek_error(), 0u);
  Bytes three(3, 0xaa);
  ASSERT_TRUE(BN_bn2bin_padded(three.data(), three.size(), bn.get()));
  EXPECT_EQ(three, (Bytes{0x00, 0x01, 0x02}));
}

TEST(QizLcBnBytesDeathTest, BuffersTooSmallAbort) {
  BN_ULONG words[2] = {0x0102, 0};
  std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_DEATH(bn_big_endian_to_words(words, 1, bytes, 9), "in_len <= out_len \\* kWordBytes");
  EXPECT_DEATH(bn_words_to_big_endian(bytes, 1, words, 2),
               "constant_time_declassify_int\\(fits_in_bytes\\(in, in_len, out_len\\)\\)");
  const BnPtr bn = make_bn({0x0102, 0});
  EXPECT_DEATH(bn_assert_fits_in_bytes(bn.get(), 1), "bytes\\[i\\] == 0");
}

}  // namespace
