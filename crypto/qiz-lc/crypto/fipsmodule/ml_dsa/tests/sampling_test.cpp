// The samplers and rejection kernels against FIPS 204's algorithms over
// single SHAKE streams, and the kernels' edges.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ball_walk.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/poly_values.hpp"
#include "crypto/testing/random.hpp"

namespace {

using namespace mldsa_test;
namespace mldsa = qiz::lc::mldsa;
namespace ref = mldsa_reference;
using kelvo::crypto::testing::random_bytes;

int nonzero_count(const Poly& c) {
  int count = 0;
  for (const std::int32_t v : c.coeffs) {
    EXPECT_TRUE(v == 0 || v == 1 || v == -1) << v;
    count += v != 0;
  }
  return count;
}

struct BallCase {
  int tau;
  std::size_t c_tilde_bytes;
  void (*sample)(Poly&, const std::uint8_t*);
};

const BallCase kBallCases[] = {
    {39, 32, mldsa::sample_in_ball<mldsa::MlDsa44>},
    {49, 48, mldsa::sample_in_ball<mldsa::MlDsa65>},
    {60, 64, mldsa::sample_in_ball<mldsa::MlDsa87>},
};

TEST(QizLcMldsaSample, SampleInBallPlacesTauSignsAsFips204Does) {
  std::mt19937_64 rng(21);
  for (const BallCase& b : kBallCases) {
    for (int round = 0; round < 20; ++round) {
      const ref::Bytes c_tilde = random_bytes(rng, b.c_tilde_bytes);
      Poly c;
      b.sample(c, c_tilde.data());
      EXPECT_EQ(nonzero_count(c), b.tau);
      EXPECT_EQ(values_of(c), ref::sample_in_ball(b.tau, c_tilde)) << "tau " << b.tau;
    }
  }
}

// No c̃ is known whose stream exhausts the first block, so the walk runs
// over a stream whose first 128 candidates are all too large.
template <int Tau>
void expect_walk_reads_on_past_the_first_block() {
  std::mt19937_64 rng(22);
  ref::Bytes stream = random_bytes(rng, 8);
  stream.resize(mldsa::kBallBlockBytes, 0xff);
  const ref::Bytes more = random_bytes(rng, 3 * mldsa::kBallBlockBytes);
  stream.insert(stream.end(), more.begin(), more.end());
  std::size_t blocks = 0;
  Poly c;
  mldsa::ball_walk<Tau>(c, [&](std::uint8_t* block) {
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(blocks++ * mldsa::kBallBlockBytes), mldsa::kBallBlockBytes,
                block);
  });
  EXPECT_GE(blocks, 2u);
  std::size_t at = 0;
  EXPECT_EQ(values_of(c), ref::sample_in_ball(Tau, [&] { return stream[at++]; })) << "tau " << Tau;
  EXPECT_EQ(nonzero_count(c), Tau);
}

TEST(QizLcMldsaSample, SampleInBallReadsFurtherBlocksWhenTheFirstRunsOut) {
  expect_walk_reads_on_past_the_first_block<39>();
  expect_walk_reads_on_past_the_first_block<49>();
  expect_walk_reads_on_past_the_first_block<60>();
}

ref::Bytes seed_with(const ref::Bytes& seed, std::initializer_list<std::uint8_t> tail) {
  ref::Bytes out = seed;
  out.insert(out.end(), tail);
  return out;
}

struct MatrixCase {
  int k;
  int l;
  void (*expand)(Poly*, const std::uint8_t*);
};

const MatrixCase kMatrixCases[] = {
    {4, 4, mldsa::expand_a<mldsa::MlDsa44>},
    {6, 5, mldsa::expand_a<mldsa::MlDsa65>},
    {8, 7, mldsa::expand_a<mldsa::MlDsa87>},
};

TEST(QizLcMldsaSample, ExpandAEqualsRejNttPolyPerEntry) {
  std::mt19937_64 rng(23);
  const ref::Bytes rho = random_bytes(rng, 32);
  for (const MatrixCase& m : kMatrixCases) {
    std::vector<Poly> matrix(static_cast<std::size_t>(m.k * m.l));
    m.expand(matrix.data(), rho.data());
    for (int i = 0; i < m.k; ++i) {
      for (int j = 0; j < m.l; ++j) {
        const ref::Bytes input = seed_with(rho, {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i)});
        ASSERT_EQ(values_of(matrix[static_cast<std::size_t>(i * m.l + j)]), ref::rej_ntt_poly(input))
            << m.k << "x" << m.l << " entry (" << i << ", " << j << ")";
      }
    }
  }
}

// ML-DSA-65's last two entries come from single streams; a four-lane call
// over the same inputs gives the same polynomials.
TEST(QizLcMldsaSample, SingleStreamEntriesEqualTheFourLaneCall) {
  std::mt19937_64 rng(26);
  const ref::Bytes rho = random_bytes(rng, 32);
  const ref::Bytes inputs[4] = {seed_with(rho, {3, 5}), seed_with(rho, {4, 5}), seed_with(rho, {0, 0}),
                                seed_with(rho, {1, 2})};
  Poly lanes[4];
  Poly* const out[4] = {&lanes[0], &lanes[1], &lanes[2], &lanes[3]};
  const std::uint8_t* const in[4] = {inputs[0].data(), inputs[1].data(), inputs[2].data(), inputs[3].data()};
  mldsa::expand_a_x4(out, in);
  std::vector<Poly> matrix(30);
  mldsa::expand_a<mldsa::MlDsa65>(matrix.data(), rho.data());
  for (int k = 0; k < 2; ++k) {
    Poly single;
    mldsa::expand_a_single(single, inputs[k].data());
    EXPECT_EQ(values_of(single), values_of(lanes[k]));
    EXPECT_EQ(values_of(matrix[static_cast<std::size_t>(28 + k)]), values_of(lanes[k]));
  }
}

struct EtaCase {
  int eta;
  void (*expand)(Poly* const[4], const std::uint8_t*, const std::uint16_t*);
};

const EtaCase kEtaCases[] = {{2, mldsa::expand_s_eta2_x4}, {4, mldsa::expand_s_eta4_x4}};

TEST(QizLcMldsaSample, ExpandSEqualsRejBoundedPolyPerNonce) {
  std::mt19937_64 rng(24);
  const ref::Bytes seed = random_bytes(rng, 64);
  const std::uint16_t nonces[4] = {0, 1, 7, 0x1ff};
  for (const EtaCase& e : kEtaCases) {
    Poly s[4];
    Poly* const out[4] = {&s[0], &s[1], &s[2], &s[3]};
    e.expand(out, seed.data(), nonces);
    for (int k = 0; k < 4; ++k) {
      const auto n = nonces[k];
      EXPECT_EQ(values_of(s[k]),
                ref::rej_bounded_poly(
                    seed_with(seed, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}), e.eta))
          << "eta " << e.eta << ", nonce " << n;
    }
  }
}

struct MaskCase {
  int l;
  std::int32_t gamma1;
  void (*expand)(Poly*, const std::uint8_t*, std::uint16_t);
};

const MaskCase kMaskCases[] = {
    {4, mldsa::kGamma1Low, mldsa::expand_mask<mldsa::MlDsa44>},
    {5, mldsa::kGamma1High, mldsa::expand_mask<mldsa::MlDsa65>},
    {7, mldsa::kGamma1High, mldsa::expand_mask<mldsa::MlDsa87>},
};

TEST(QizLcMldsaSample, ExpandMaskEqualsBitUnpackOfEachStream) {
  std::mt19937_64 rng(25);
  const ref::Bytes seed = random_bytes(rng, 64);
  for (const MaskCase& m : kMaskCases) {
    for (const std::uint16_t kappa : {0, 0x100 - 2, 0xffff - 2 * m.l}) {
      Poly y[7];
      m.expand(y, seed.data(), kappa);
      for (int j = 0; j < m.l; ++j) {
        EXPECT_EQ(values_of(y[j]), ref::expand_mask_poly(seed, kappa + j, m.gamma1))
            << "l " << m.l << ", nonce " << kappa + j;
      }
    }
  }
}

// Nibbles in the order the kernels read them: low, then high.
ref::Bytes bytes_of_nibbles(const std::vector<std::uint8_t>& nibbles) {
  ref::Bytes out((nibbles.size() + 1) / 2);
  for (std::size_t i = 0; i < nibbles.size(); ++i) {
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (nibbles[i] << (4 * (i % 2))));
  }
  return out;
}

TEST(QizLcMldsaSample, RejBoundedPolyRejectsTheLargeNibblesAndStopsMidByte) {
  struct Case {
    int eta;
    unsigned (*rej)(Poly&, const std::uint8_t*, std::size_t);
    std::uint8_t first_rejected;
  };
  for (const Case& c : {Case{2, mldsa::rej_eta2, 15}, Case{4, mldsa::rej_eta4, 9}}) {
    // Every rejected nibble, then every accepted one, over and over.
    std::vector<std::uint8_t> nibbles;
    while (nibbles.size() < 544) {
      for (unsigned b = 0; b < 16; ++b) {
        nibbles.push_back(static_cast<std::uint8_t>((b + c.first_rejected) % 16));
      }
    }
    ref::Bytes buf = bytes_of_nibbles(nibbles);
    Poly a;
    const unsigned count = c.rej(a, buf.data(), buf.size());
    EXPECT_EQ(count, 256u);
    std::size_t next = 0;
    for (int n = 0; n < kN; ++n) {
      while (nibbles[next] >= c.first_rejected) {
        ++next;
      }
      std::int64_t expected = 0;
      ASSERT_TRUE(ref::coeff_from_half_byte(nibbles[next++], c.eta, expected));
      ASSERT_EQ(a.coeffs[n], expected) << "eta " << c.eta << ", coefficient " << n;
    }

    // 255 accepted nibbles in whole bytes, then a byte whose low nibble is
    // the 256th: its high one (accepted too) must not be written. The
    // buffer is padded with rejected nibbles to the kernels' 8-byte steps.
    std::vector<std::uint8_t> full(1, 15);
    full.insert(full.end(), 255, 1);
    full.push_back(0);
    full.push_back(3);
    full.resize(272, 15);
    buf = bytes_of_nibbles(full);
    Poly b{};
    EXPECT_EQ(c.rej(b, buf.data(), buf.size()), 256u);
    EXPECT_EQ(b.coeffs[kN - 1], c.eta) << "eta " << c.eta;

    // All rejected.
    buf = bytes_of_nibbles(std::vector<std::uint8_t>(272, 15));
    EXPECT_EQ(c.rej(b, buf.data(), buf.size()), 0u) << "eta " << c.eta;
  }
}

TEST(QizLcMldsaSample, RejUniformAcceptsBelowQWithTheTopBitCleared) {
  // 0x7fe001 = q, 0x7fe000 = q - 1; the top bit of each third byte is ignored.
  // The kernels take whole 24-byte groups: the rest are rejected candidates.
  ref::Bytes buf = {0x00, 0xe0, 0x7f, 0x01, 0xe0, 0x7f, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff, 0x05, 0x00, 0x80};
  buf.resize(24, 0xff);
  Poly a;
  EXPECT_EQ(mldsa::rej_uniform(a, 0, buf.data(), buf.size()), 3u);
  EXPECT_EQ(a.coeffs[0], kQ - 1);
  EXPECT_EQ(a.coeffs[1], kQ - 1);
  EXPECT_EQ(a.coeffs[2], 5);
  // Continues from a count, and stops at 256.
  EXPECT_EQ(mldsa::rej_uniform(a, 255, buf.data(), buf.size()), 256u);
  EXPECT_EQ(a.coeffs[255], kQ - 1);
}

}  // namespace
