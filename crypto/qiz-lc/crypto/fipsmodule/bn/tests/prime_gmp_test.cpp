// Primality against published values and GMP: Wycheproof's primes and
// pseudoprimes, the primes of the FIPS 186-2 RSA key-generation vectors,
// random candidates against mpz_probab_prime_p, single blinded rounds
// against a plain Miller-Rabin round, and safe primes in the
// Diffie-Hellman residue class.
#include <gmp.h>

#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/gmp_testing.hpp"
#include "crypto/testing/vector_files.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;
using kelvo::crypto::testing::Bytes;

// Big-endian two's complement, as Wycheproof writes its values.
BnPtr from_twos_complement(const Bytes& bytes) {
  BnPtr bn(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
  if (!bytes.empty() && (bytes[0] & 0x80) != 0) {
    const BnPtr power(BN_new());
    EXPECT_TRUE(BN_set_bit(power.get(), static_cast<int>(8 * bytes.size())));
    EXPECT_TRUE(BN_sub(bn.get(), bn.get(), power.get()));
  }
  return bn;
}

using KeyGenRecords = std::vector<kelvo::crypto::testing::VectorRecord>;

::testing::AssertionResult load_rsa_key_generation(KeyGenRecords* out) {
  auto records = kelvo::crypto::testing::load_vectors(
      "asymmetric/RSA/FIPS_186-2/KeyGenRSA.rsp",
      {{"e", "xp1", "xp2", "Xp", "p", "xq1", "xq2", "Xq", "q", "n", "d"}, {}, {}, {}});
  if (!records) {
    return ::testing::AssertionFailure() << records.error();
  }
  *out = std::move(*records);
  return ::testing::AssertionSuccess();
}

bool gmp_says_prime(const BIGNUM* bn) { return mpz_probab_prime_p(Mpz(bn).get(), 40) != 0; }

// The verdicts of every test for w, which must agree with is_prime. A
// composite must be refused with and without trial division; a prime, the
// costly case, is tested once.
void expect_verdicts(const BIGNUM* w, bool is_prime, BN_CTX* ctx) {
  for (const int trial_division : {1, 0}) {
    int prime = -1;
    ASSERT_TRUE(BN_primality_test(&prime, w, 0, ctx, trial_division, nullptr));
    EXPECT_EQ(prime, is_prime ? 1 : 0) << "trial division " << trial_division;
    if (is_prime) {
      break;
    }
  }
  if (!BN_is_odd(w) || BN_cmp_word(w, 3) <= 0) {
    return;
  }
  // Some composites pass a round with probability 1/4: 40 rounds for them
  // keep the test from flaking, where the count by size would not.
  bn_primality_result_t result = bn_probably_prime;
  ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&result, w, is_prime ? 0 : 40, ctx, nullptr));
  if (is_prime) {
    EXPECT_EQ(result, bn_probably_prime);
  } else {
    EXPECT_NE(result, bn_probably_prime);
  }
}

// Wycheproof's cases of one result ("valid" primes or "invalid" composites:
// Carmichael numbers, strong pseudoprimes to fixed bases, small values and
// negatives), each tested against its verdict; returns how many there were.
int check_wycheproof_cases(bool valid) {
  const auto tests = kelvo::crypto::testing::load_wycheproof("primality_test.json");
  EXPECT_TRUE(tests.has_value()) << tests.error();
  if (!tests) {
    return 0;
  }
  const CtxPtr ctx(BN_CTX_new());
  int count = 0;
  for (const auto& test : *tests) {
    // "acceptable" ones are negatives of primes, either answer allowed.
    if (valid ? !test.valid() : !test.invalid()) {
      continue;
    }
    SCOPED_TRACE(testing::Message() << "tcId " << test.id);
    const BnPtr w = from_twos_complement(test.bytes("value"));
    EXPECT_EQ(gmp_says_prime(w.get()), valid);
    expect_verdicts(w.get(), valid, ctx.get());
    ++count;
  }
  return count;
}

TEST(QizLcBnPrimeGmp, WycheproofPrimes) { EXPECT_EQ(check_wycheproof_cases(true), 66); }

TEST(QizLcBnPrimeGmp, WycheproofComposites) {
  EXPECT_EQ(check_wycheproof_cases(false), 243);
  // The enhanced test's refusals and its answer for 15.
  const CtxPtr ctx(BN_CTX_new());
  bn_primality_result_t result = bn_probably_prime;
  EXPECT_FALSE(BN_enhanced_miller_rabin_primality_test(&result, word_bn(3).get(), 0, ctx.get(), nullptr));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_BN, BN_R_INVALID_INPUT));
  ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&result, word_bn(15).get(), 0, ctx.get(), nullptr));
  EXPECT_EQ(result, bn_composite);
}

TEST(QizLcBnPrimeGmp, RsaKeyGenerationPrimes) {
  KeyGenRecords records;
  ASSERT_TRUE(load_rsa_key_generation(&records));
  ASSERT_EQ(records.size(), 30u);
  const CtxPtr ctx(BN_CTX_new());
  // One record per modulus size keeps the run short; each prime gets the
  // full blinded test, 16 rounds at least.
  std::string last_size;
  for (const auto& record : records) {
    if (record.section.at("mod") == last_size) {
      continue;
    }
    last_size = record.section.at("mod");
    for (const char* key : {"p", "q"}) {
      SCOPED_TRACE(testing::Message() << "mod " << last_size << " " << key);
      const Bytes bytes = record.bytes(key);
      const BnPtr prime(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
      expect_verdicts(prime.get(), true, ctx.get());
    }
  }
}

TEST(QizLcBnPrimeGmp, At2048BitsAtLeastSixteenRoundsRun) {
  // p of the last 4096-bit key of the RSA key-generation vectors.
  KeyGenRecords records;
  ASSERT_TRUE(load_rsa_key_generation(&records));
  const Bytes bytes = records.back().bytes("p");
  const BnPtr w(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
  ASSERT_EQ(BN_num_bits(w.get()), 2048u);
  int rounds = 0;
  BN_GENCB* cb = BN_GENCB_new();
  BN_GENCB_set(
      cb,
      [](int event, int n, BN_GENCB* self) {
        if (event == 1 && n >= 0) {
          ++*static_cast<int*>(BN_GENCB_get_arg(self));
        }
        return 1;
      },
      &rounds);
  int prime = -1;
  ASSERT_TRUE(BN_primality_test(&prime, w.get(), 0, nullptr, 0, cb));
  BN_GENCB_free(cb);
  EXPECT_EQ(prime, 1);
  EXPECT_GE(rounds, 16);
}

TEST(QizLcBnPrimeGmp, RandomCandidatesMatch) {
  std::mt19937_64 rng(20108);
  const CtxPtr ctx(BN_CTX_new());
  int primes = 0;
  for (std::size_t width = 1; width <= 16; ++width) {
    Words words(width);
    for (auto& word : words) {
      word = rng();
    }
    words[0] |= 1;
    BnPtr w = make_bn(words);
    if (width % 3 == 0) {
      // A prime next to it, so both answers are covered.
      Mpz next;
      mpz_nextprime(next.get(), Mpz(w.get()).get());
      w = make_bn(next.words(mpz_size(next.get())));
    }
    SCOPED_TRACE(testing::Message() << width << " words");
    const bool is_prime = gmp_says_prime(w.get());
    primes += is_prime ? 1 : 0;
    int prime = -1;
    ASSERT_TRUE(BN_primality_test(&prime, w.get(), 0, ctx.get(), 1, nullptr));
    EXPECT_EQ(prime, is_prime ? 1 : 0);
  }
  EXPECT_GE(primes, 5);
}

// How a plain round (FIPS 186-4 C.3.1, steps 4.3 to 4.5) with base b ends,
// w - 1 = m 2^a: y_a = b^m, y_(j-1) = y_j^2.
enum class PlainRound { kComposite, kPassedAtA, kPassedBelowA };

PlainRound plain_round(const Mpz& w, const Mpz& b) {
  Mpz w1, m, y;
  mpz_sub_ui(w1.get(), w.get(), 1);
  const mp_bitcnt_t a = mpz_scan1(w1.get(), 0);
  mpz_tdiv_q_2exp(m.get(), w1.get(), a);
  mpz_powm(y.get(), b.get(), m.get(), w.get());
  if (mpz_cmp_ui(y.get(), 1) == 0 || mpz_cmp(y.get(), w1.get()) == 0) {
    return PlainRound::kPassedAtA;
  }
  for (mp_bitcnt_t j = a - 1; j > 0; --j) {
    mpz_powm_ui(y.get(), y.get(), 2, w.get());
    if (mpz_cmp(y.get(), w1.get()) == 0) {
      return PlainRound::kPassedBelowA;
    }
  }
  return PlainRound::kComposite;
}

struct MontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};

TEST(QizLcBnPrimeGmp, BlindedRoundMatchesPlainRound) {
  // w - 1 = k 2^a for every a mod 5, for a below, at and across the
  // exponentiation's window and word edges, and for the bit a in its first
  // window: primes, where every base passes, and the composite at the next
  // odd k. Strong pseudoprimes to base 2 pass with it though composite.
  std::deque<Mpz> moduli;
  for (const mp_bitcnt_t a : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 31, 63, 64, 65, 127, 200}) {
    Mpz k;
    mpz_setbit(k.get(), 250 - a);
    mpz_setbit(k.get(), 1);
    mpz_setbit(k.get(), 0);
    for (int found = 0; found < 2; mpz_add_ui(k.get(), k.get(), 2)) {
      Mpz& w = moduli.emplace_back();
      mpz_mul_2exp(w.get(), k.get(), a);
      mpz_add_ui(w.get(), w.get(), 1);
      // Composites before the first prime are left out.
      if (found == 0 && mpz_probab_prime_p(w.get(), 40) == 0) {
        moduli.pop_back();
      } else {
        ++found;
      }
    }
  }
  for (const unsigned long value : {2047ul, 3277ul, 4033ul, 4681ul, 8321ul, 15841ul, 29341ul,
                                    65281ul, 85489ul, (1ul << 62) + 1, (15ul << 60) + 1}) {
    mpz_set_ui(moduli.emplace_back().get(), value);
  }
  std::mt19937_64 rng(20108);
  const CtxPtr ctx(BN_CTX_new());
  int endings[3] = {};
  for (const Mpz& w : moduli) {
    const BnPtr bn_w = make_bn(w.words(mpz_size(w.get())));
    const std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new_consttime(bn_w.get(), ctx.get()));
    ASSERT_NE(mont, nullptr);
    BN_CTX_start(ctx.get());
    BN_MILLER_RABIN mr;
    ASSERT_TRUE(bn_miller_rabin_init(&mr, mont.get(), ctx.get()));
    // 2, w - 1 (which passes at a for every w) and random bases.
    Mpz bases[8];
    mpz_set_ui(bases[0].get(), 2);
    mpz_sub_ui(bases[1].get(), w.get(), 1);
    for (std::size_t i = 2; i < std::size(bases); ++i) {
      const Words words = {rng(), rng(), rng(), rng()};
      mpz_import(bases[i].get(), words.size(), -1, sizeof(BN_ULONG), 0, 0, words.data());
      mpz_mod(bases[i].get(), bases[i].get(), w.get());
    }
    for (const Mpz& b : bases) {
      SCOPED_TRACE(testing::Message() << "w " << hex(w) << " b " << hex(b));
      const PlainRound want = plain_round(w, b);
      ++endings[static_cast<int>(want)];
      int possibly_prime = -1;
      ASSERT_TRUE(bn_miller_rabin_iteration(&mr, &possibly_prime,
                                            make_bn(b.words(mpz_size(w.get()))).get(),
                                            mont.get(), ctx.get()));
      EXPECT_EQ(possibly_prime, want == PlainRound::kComposite ? 0 : 1);
    }
    BN_CTX_end(ctx.get());
  }
  // Every ending was met many times.
  for (const int count : endings) {
    EXPECT_GE(count, 20);
  }
}

TEST(QizLcBnPrimeGmp, SafePrimeInTheDiffieHellmanClass) {
  const BnPtr add = word_bn(24), rem = word_bn(11);
  const BnPtr p(BN_new());
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 256, 1, add.get(), rem.get(), nullptr));
  EXPECT_EQ(BN_num_bits(p.get()), 256u);
  Mpz gp(p.get()), half;
  EXPECT_EQ(mpz_fdiv_ui(gp.get(), 24), 11u);
  EXPECT_NE(mpz_probab_prime_p(gp.get(), 40), 0);
  mpz_sub_ui(half.get(), gp.get(), 1);
  mpz_tdiv_q_2exp(half.get(), half.get(), 1);
  EXPECT_NE(mpz_probab_prime_p(half.get(), 40), 0);
}

}  // namespace
