// Matrix and noise sampling against FIPS 203's SampleNTT and SamplePolyCBD
// over single SHAKE streams, on each back end of the rejection step.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/sampling.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/fips203_oracle.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/paths.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/poly_values.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using mlkem_testing::coeffs_of;
using mlkem_testing::path_schedules;
using qiz::lc::mlkem::Poly;
namespace mlkem = qiz::lc::mlkem;

// FIPS 203 SampleNTT: three bytes at a time from the XOF until 256
// coefficients are held.
struct Sampled {
  fips203::Coeffs coeffs;
  std::size_t bytes_read = 0;
};

Sampled sample_ntt(const Bytes& input) {
  KECCAK1600_CTX ctx;
  EXPECT_EQ(SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE), 1);
  EXPECT_EQ(SHAKE_Absorb(&ctx, input.data(), input.size()), 1);
  Sampled s;
  int j = 0;
  while (j < 256) {
    std::uint8_t c[3];
    EXPECT_EQ(SHAKE_Squeeze(c, &ctx, 3), 1);
    s.bytes_read += 3;
    const int d1 = c[0] + 256 * (c[1] % 16);
    const int d2 = c[1] / 16 + 16 * c[2];
    if (d1 < fips203::q) {
      s.coeffs[j++] = d1;
    }
    if (d2 < fips203::q && j < 256) {
      s.coeffs[j++] = d2;
    }
  }
  return s;
}

Bytes sampling_input(const Bytes& rho, std::uint8_t b32, std::uint8_t b33) {
  Bytes input = rho;
  input.push_back(b32);
  input.push_back(b33);
  return input;
}

Bytes shake256(const Bytes& input, std::size_t len) {
  Bytes out(len);
  EXPECT_NE(SHAKE256(input.data(), input.size(), out.data(), len), nullptr);
  return out;
}

// A group of three bytes holding the candidates d1 and d2.
void put_group(std::uint8_t* at, unsigned d1, unsigned d2) {
  at[0] = static_cast<std::uint8_t>(d1);
  at[1] = static_cast<std::uint8_t>(d1 >> 8 | (d2 & 0xF) << 4);
  at[2] = static_cast<std::uint8_t>(d2 >> 4);
}

// A poly with room behind it, to see that nothing is written past 256.
struct GuardedPoly {
  Poly poly;
  std::int16_t guard[32];
};

TEST(QizLcMlkemSample, RejectionOfAllRejectedAndAllZeroBuffers) {
  std::uint8_t ones[mlkem::kSampleBufferBytes];
  std::memset(ones, 0xFF, sizeof ones);
  // Zeros in the first 128 groups, accepted non-zero candidates after.
  std::uint8_t zeros[mlkem::kSampleBufferBytes] = {};
  for (std::size_t at = 384; at < sizeof zeros; at += 3) {
    put_group(zeros + at, 7, 9);
  }
  for (auto& path : path_schedules()) {
    Poly p;
    EXPECT_EQ(path.call([&] { return mlkem::mlkem_rej_uniform(&p, ones); }), 0u) << path.name();
    std::fill(std::begin(p.coeffs), std::end(p.coeffs), 1);
    EXPECT_EQ(path.call([&] { return mlkem::mlkem_rej_uniform(&p, zeros); }), 256u) << path.name();
    EXPECT_EQ(coeffs_of(p), fips203::Coeffs{}) << path.name();
  }
}

// 127 groups of two accepted, one group with d2 rejected, then d1 takes slot
// 255 and d2 has nowhere to go.
TEST(QizLcMlkemSample, D1FillingTheLastSlotDropsItsD2) {
  std::uint8_t buf[mlkem::kSampleBufferBytes];
  std::memset(buf, 0xFF, sizeof buf);
  for (int g = 0; g < 127; ++g) {
    put_group(buf + 3 * g, 100 + g, 200 + g);
  }
  put_group(buf + 3 * 127, 1000, 4000);
  put_group(buf + 3 * 128, 1234, 2345);
  put_group(buf + 3 * 129, 11, 12);
  for (auto& path : path_schedules()) {
    GuardedPoly g;
    std::fill(std::begin(g.guard), std::end(g.guard), 0x5a5a);
    ASSERT_EQ(path.call([&] { return mlkem::mlkem_rej_uniform(&g.poly, buf); }), 256u) << path.name();
    EXPECT_EQ(g.poly.coeffs[254], 1000) << path.name();
    EXPECT_EQ(g.poly.coeffs[255], 1234) << path.name();
    EXPECT_TRUE(std::all_of(std::begin(g.guard), std::end(g.guard), [](std::int16_t x) { return x == 0x5a5a; }));
  }
  // The continuation form, from 255 held.
  GuardedPoly g;
  std::fill(std::begin(g.guard), std::end(g.guard), 0x5a5a);
  EXPECT_EQ(mlkem::mlkem_rej_uniform_portable(&g.poly, 255, buf + 3 * 128, 6), 256u);
  EXPECT_EQ(g.poly.coeffs[255], 1234);
  EXPECT_TRUE(std::all_of(std::begin(g.guard), std::end(g.guard), [](std::int16_t x) { return x == 0x5a5a; }));
}

// Each row, used as a byte shuffle over 8 candidates (an index of 0xFF
// giving 0), packs the candidates whose bit is set to the front, in order.
TEST(QizLcMlkemSample, RejectionTablePacksTheAcceptedCandidates) {
  std::uint8_t candidates[16];
  for (int j = 0; j < 8; ++j) {
    candidates[2 * j] = static_cast<std::uint8_t>(0x10 + j);
    candidates[2 * j + 1] = static_cast<std::uint8_t>(0x80 + j);
  }
  for (int m = 0; m < 256; ++m) {
    std::vector<std::uint8_t> expected;
    for (int j = 0; j < 8; ++j) {
      if ((m >> j & 1) != 0) {
        expected.push_back(candidates[2 * j]);
        expected.push_back(candidates[2 * j + 1]);
      }
    }
    std::vector<std::uint8_t> packed;
    for (const std::uint8_t index : mlkem::MLKEM_REJ_TABLE[m]) {
      packed.push_back(index < 16 ? candidates[index] : 0);
    }
    expected.resize(16, 0);
    EXPECT_EQ(packed, expected) << "row " << m;
  }
  EXPECT_EQ(mlkem::MLKEM_REJ_TABLE[0][0], 0xFF);
  EXPECT_EQ(mlkem::MLKEM_REJ_TABLE[3][3], 0x03);
  EXPECT_EQ(mlkem::MLKEM_REJ_TABLE[255][15], 0x0F);
}

#if defined(__aarch64__)
TEST(QizLcMlkemSample, VectorRejectionOverOneBlockLeavesTheRestZero) {
  if (mlkem_testing::vector_word() == 0) {
    GTEST_SKIP() << "no Advanced SIMD in this run";
  }
  std::mt19937_64 rng(67);
  std::uint8_t block[168];
  for (int g = 0; g < 56; ++g) {
    put_group(block + 3 * g, rng() % 3329, rng() % 3329);
  }
  Poly vector_out;
  std::fill(std::begin(vector_out.coeffs), std::end(vector_out.coeffs), 0x7777);
  ASSERT_EQ(mlkem::mlkem_rej_uniform_vector(&vector_out, block, sizeof block, mlkem::MLKEM_REJ_TABLE), 112);
  Poly portable{};
  ASSERT_EQ(mlkem::mlkem_rej_uniform_portable(&portable, 0, block, sizeof block), 112u);
  EXPECT_EQ(coeffs_of(vector_out), coeffs_of(portable));
}
#endif

// Lane 3 is an input whose entry needs more than the first three blocks.
TEST(QizLcMlkemSample, FourLaneSamplingEqualsSingleStreams) {
  std::mt19937_64 rng(71);
  const Bytes rho = random_bytes(rng, 32);
  std::uint8_t long_index = 0;
  while (sample_ntt(sampling_input(rho, long_index, 0)).bytes_read <= mlkem::kSampleBufferBytes) {
    ASSERT_LT(++long_index, 255);
  }
  std::uint8_t seeds[4][mlkem::kSeedSlotBytes] = {};
  const std::uint8_t b32[4] = {0, 1, 2, long_index};
  for (int lane = 0; lane < 4; ++lane) {
    std::memcpy(seeds[lane], rho.data(), 32);
    seeds[lane][32] = b32[lane];
  }
  for (auto& path : path_schedules()) {
    Poly p[4];
    path.call([&] { mlkem::mlkem_sample_ntt_x4(&p[0], &p[1], &p[2], &p[3], seeds); });
    for (int lane = 0; lane < 4; ++lane) {
      EXPECT_EQ(coeffs_of(p[lane]), sample_ntt(sampling_input(rho, b32[lane], 0)).coeffs)
          << path.name() << ", lane " << lane;
    }
  }
}

TEST(QizLcMlkemSample, Mlkem768MatrixPlainAndTransposed) {
  std::mt19937_64 rng(73);
  const Bytes rho = random_bytes(rng, 32);
  for (auto& path : path_schedules()) {
    for (const bool transposed : {false, true}) {
      Poly a[9];
      path.call([&] { mlkem::mlkem768_sample_matrix(a, rho.data(), transposed); });
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          const auto bi = static_cast<std::uint8_t>(i);
          const auto bj = static_cast<std::uint8_t>(j);
          const Bytes input = transposed ? sampling_input(rho, bi, bj) : sampling_input(rho, bj, bi);
          EXPECT_EQ(coeffs_of(a[3 * i + j]), sample_ntt(input).coeffs)
              << path.name() << ", entry (" << i << ", " << j << "), transposed " << transposed;
        }
      }
    }
  }
}

TEST(QizLcMlkemSample, PrfLanesAreShake256AndLongerOutputsExtendShorterOnes) {
  std::mt19937_64 rng(79);
  Bytes in[4];
  for (auto& input : in) {
    input = random_bytes(rng, 33);
  }
  for (const std::size_t len : {128u, 192u}) {
    Bytes out[4];
    for (auto& o : out) {
      o.resize(len);
    }
    ASSERT_EQ(mlkem::mlkem_prf_x4(out[0].data(), out[1].data(), out[2].data(), out[3].data(), in[0].data(),
                                  in[1].data(), in[2].data(), in[3].data(), 33, len),
              1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out[i], shake256(in[i], len)) << "lane " << i << ", length " << len;
    }
  }
}

TEST(QizLcMlkemSample, Cbd2FourLaneWithANullFourthOutputWritesThree) {
  std::mt19937_64 rng(83);
  const Bytes sigma = random_bytes(rng, 32);
  const std::uint8_t nonces[4] = {4, 5, 6, 7};
  Poly four[4];
  mlkem::mlkem_sample_cbd2_x4(&four[0], &four[1], &four[2], &four[3], sigma.data(), nonces[0], nonces[1], nonces[2],
                              nonces[3]);
  GuardedPoly three[3];
  for (auto& g : three) {
    std::fill(std::begin(g.guard), std::end(g.guard), 0x5a5a);
  }
  mlkem::mlkem_sample_cbd2_x4(&three[0].poly, &three[1].poly, &three[2].poly, nullptr, sigma.data(), nonces[0],
                              nonces[1], nonces[2], nonces[3]);
  for (int i = 0; i < 4; ++i) {
    Bytes input = sigma;
    input.push_back(nonces[i]);
    EXPECT_EQ(coeffs_of(four[i]), fips203::cbd(2, shake256(input, 128))) << "output " << i;
    if (i < 3) {
      EXPECT_EQ(coeffs_of(three[i].poly), coeffs_of(four[i])) << "output " << i;
      EXPECT_TRUE(std::all_of(std::begin(three[i].guard), std::end(three[i].guard),
                              [](std::int16_t x) { return x == 0x5a5a; }));
    }
  }
}

TEST(QizLcMlkemSample, CbdEqualsTheBitByBitDefinition) {
  std::mt19937_64 rng(89);
  for (int round = 0; round < 4; ++round) {
    const Bytes b2 = random_bytes(rng, 128);
    const Bytes b3 = random_bytes(rng, 192);
    Poly p2;
    Poly p3;
    mlkem::mlkem_poly_cbd2(&p2, b2.data());
    mlkem::mlkem_poly_cbd3(&p3, b3.data());
    EXPECT_EQ(coeffs_of(p2), fips203::cbd(2, b2));
    EXPECT_EQ(coeffs_of(p3), fips203::cbd(3, b3));
  }
}

}  // namespace
