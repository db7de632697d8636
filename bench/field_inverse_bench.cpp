// The constant-time field inverses of P-521 and P-384 (the one affine
// conversion each point multiplication ends with) beside GMP's mpz_invert
// of the same residues modulo the same primes (variable time: for
// reference). Prints "ratio p521_inverse" and "ratio p384_inverse", our
// time over GMP's.
#include <gmp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/internal.hpp"

namespace {

constexpr int kRepetitions = 5;
constexpr std::size_t kInputs = 16;

// Deterministic words below the top word's mask, so each is a residue.
template <std::size_t kWords>
std::array<std::array<std::uint64_t, kWords>, kInputs> inputs(std::uint64_t top_mask) {
  std::array<std::array<std::uint64_t, kWords>, kInputs> out{};
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (auto& words : out) {
    for (auto& word : words) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      word = state ^ (state >> 29);
    }
    words[kWords - 1] &= top_mask;
  }
  return out;
}

constexpr std::array<std::uint64_t, 9> kP521 = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1ff};
constexpr std::array<std::uint64_t, 6> kP384 = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                                                ~0ull, ~0ull, ~0ull};

void BM_OursP521(benchmark::State& state) {
  const auto xs = inputs<9>(0xff);
  std::array<std::uint64_t, 9> out;
  std::size_t i = 0;
  for (auto _ : state) {
    qiz::lc::p521::p521_felem_inv(out.data(), xs[i++ % kInputs].data());
    benchmark::DoNotOptimize(out);
  }
}

void BM_OursP384(benchmark::State& state) {
  // Top words below p's, so every input is below p.
  const auto xs = inputs<6>(0x7fffffffffffffff);
  std::array<std::uint64_t, 6> out;
  std::size_t i = 0;
  for (auto _ : state) {
    qiz::lc::p384::p384_felem_mont_inv(out.data(), xs[i++ % kInputs].data());
    benchmark::DoNotOptimize(out);
  }
}

template <std::size_t kWords>
void gmp_inverse(benchmark::State& state, const std::array<std::uint64_t, kWords>& modulus, std::uint64_t top_mask) {
  const auto xs = inputs<kWords>(top_mask);
  mpz_t p, result;
  mpz_inits(p, result, nullptr);
  mpz_import(p, kWords, -1, 8, 0, 0, modulus.data());
  std::array<mpz_t, kInputs> values;
  for (std::size_t k = 0; k < kInputs; ++k) {
    mpz_init(values[k]);
    mpz_import(values[k], kWords, -1, 8, 0, 0, xs[k].data());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mpz_invert(result, values[i++ % kInputs], p));
  }
  for (auto& value : values) {
    mpz_clear(value);
  }
  mpz_clears(p, result, nullptr);
}

void BM_GmpP521(benchmark::State& state) { gmp_inverse<9>(state, kP521, 0xff); }
void BM_GmpP384(benchmark::State& state) { gmp_inverse<6>(state, kP384, 0x7fffffffffffffff); }

BENCHMARK(BM_OursP521)->Repetitions(kRepetitions);
BENCHMARK(BM_GmpP521)->Repetitions(kRepetitions);
BENCHMARK(BM_OursP384)->Repetitions(kRepetitions);
BENCHMARK(BM_GmpP384)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time: the machine is shared, and waiting for a core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.GetOutputStream() << '\n';
  const bool p521 = reporter.print_ratio("p521_inverse", "BM_OursP521", "BM_GmpP521");
  const bool p384 = reporter.print_ratio("p384_inverse", "BM_OursP384", "BM_GmpP384");
  return p521 && p384 ? 0 : 1;
}
