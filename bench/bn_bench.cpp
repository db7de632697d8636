// Products and squares of 16-, 32- and 64-word numbers and the division of a
// 4096-bit by a 2048-bit number, beside Botan's portable code (every x86
// feature bit cleared) and GMP (its assembly: for reference). Prints one
// line "ratio <op>-<size>-<peer> <our time / the peer's>" per case.
#include <gmp.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/bigint.h>
#include <botan/cpuid.h>
#include <botan/divide.h>
#include <botan/numthry.h>
#include <fmt/core.h>
#include <qiz-lc/bn.h>

#include "bench/ratio_reporter.hpp"

namespace {

constexpr int kRepetitions = 5;

// Deterministic words with the top bit set, so the width is exact.
std::vector<std::uint8_t> number_bytes(std::size_t words, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(words * 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 151 + seed * 17 + 1);
  }
  if (!bytes.empty()) {
    bytes[0] |= 0x80;
  }
  return bytes;
}

void botan_portable() {
  for (int bit = 0; bit < 63; ++bit) {
    Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(std::uint64_t{1} << bit));
  }
}

struct Ours {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a;
  BIGNUM* b;
  BIGNUM* r = BN_new();
  BIGNUM* q = BN_new();
  Ours(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y)
      : a(BN_bin2bn(x.data(), x.size(), nullptr)), b(BN_bin2bn(y.data(), y.size(), nullptr)) {}
  ~Ours() {
    BN_free(a);
    BN_free(b);
    BN_free(r);
    BN_free(q);
    BN_CTX_free(ctx);
  }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;
};

struct Gmp {
  mpz_t a, b, r, q;
  Gmp(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y) {
    mpz_inits(a, b, r, q, nullptr);
    mpz_import(a, x.size(), 1, 1, 0, 0, x.data());
    mpz_import(b, y.size(), 1, 1, 0, 0, y.data());
  }
  ~Gmp() { mpz_clears(a, b, r, q, nullptr); }
  Gmp(const Gmp&) = delete;
  Gmp& operator=(const Gmp&) = delete;
};

enum class Op { kMul, kSqr, kDiv };

// Operand widths in words: equal for products and squares, 64 by 32 for division.
std::vector<std::uint8_t> first_operand(Op op, std::int64_t words) {
  return number_bytes(static_cast<std::size_t>(op == Op::kDiv ? 64 : words), 1);
}
std::vector<std::uint8_t> second_operand(Op op, std::int64_t words) {
  return number_bytes(static_cast<std::size_t>(op == Op::kDiv ? 32 : words), 2);
}

void BM_Ours(benchmark::State& state, Op op) {
  Ours n(first_operand(op, state.range(0)), second_operand(op, state.range(0)));
  for (auto _ : state) {
    const int ok = op == Op::kMul   ? BN_mul(n.r, n.a, n.b, n.ctx)
                   : op == Op::kSqr ? BN_sqr(n.r, n.a, n.ctx)
                                    : BN_div(n.q, n.r, n.a, n.b, n.ctx);
    if (!ok) {
      state.SkipWithError("failed");
      break;
    }
    benchmark::DoNotOptimize(n.r);
  }
}

void BM_Botan(benchmark::State& state, Op op) {
  botan_portable();
  const auto x = first_operand(op, state.range(0)), y = second_operand(op, state.range(0));
  const Botan::BigInt a(x.data(), x.size()), b(y.data(), y.size());
  Botan::BigInt q, r;
  for (auto _ : state) {
    if (op == Op::kMul) {
      r = a * b;
    } else if (op == Op::kSqr) {
      r = Botan::square(a);
    } else {
      Botan::vartime_divide(a, b, q, r);
    }
    benchmark::DoNotOptimize(r.data());
  }
}

void BM_Gmp(benchmark::State& state, Op op) {
  Gmp n(first_operand(op, state.range(0)), second_operand(op, state.range(0)));
  for (auto _ : state) {
    if (op == Op::kMul) {
      mpz_mul(n.r, n.a, n.b);
    } else if (op == Op::kSqr) {
      mpz_mul(n.r, n.a, n.a);
    } else {
      mpz_tdiv_qr(n.q, n.r, n.a, n.b);
    }
    benchmark::DoNotOptimize(n.r[0]._mp_d);
  }
}

#define KELVO_BN_CASES(name, op, ...)                                                  \
  BENCHMARK_CAPTURE(BM_Ours, name, op)->Args({__VA_ARGS__})->Repetitions(kRepetitions); \
  BENCHMARK_CAPTURE(BM_Botan, name, op)->Args({__VA_ARGS__})->Repetitions(kRepetitions); \
  BENCHMARK_CAPTURE(BM_Gmp, name, op)->Args({__VA_ARGS__})->Repetitions(kRepetitions)
KELVO_BN_CASES(mul, Op::kMul, 16);
KELVO_BN_CASES(mul, Op::kMul, 32);
KELVO_BN_CASES(mul, Op::kMul, 64);
KELVO_BN_CASES(sqr, Op::kSqr, 16);
KELVO_BN_CASES(sqr, Op::kSqr, 32);
KELVO_BN_CASES(sqr, Op::kSqr, 64);
KELVO_BN_CASES(div, Op::kDiv, 64);
#undef KELVO_BN_CASES

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  const auto ratio = [&](const std::string& label, const std::string& ours, const std::string& peer) {
    complete = reporter.print_ratio(label, ours, peer) && complete;
  };
  struct Case {
    const char* op;
    const char* arg;
    const char* size;
  };
  for (const Case c : {Case{"mul", "16", "16w"}, Case{"mul", "32", "32w"}, Case{"mul", "64", "64w"},
                       Case{"sqr", "16", "16w"}, Case{"sqr", "32", "32w"}, Case{"sqr", "64", "64w"},
                       Case{"div", "64", "4096by2048"}}) {
    const std::string suffix = std::string("/") + c.op + "/" + c.arg;
    for (const char* peer : {"botan", "gmp"}) {
      const std::string peer_bench = std::string(peer) == "botan" ? "BM_Botan" : "BM_Gmp";
      ratio(fmt::format("{}-{}-{}", c.op, c.size, peer), "BM_Ours" + suffix, peer_bench + suffix);
    }
  }
  out.flush();
  return complete;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time: the machine is shared, and waiting for a core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return print_ratios(reporter) ? 0 : 1;
}
