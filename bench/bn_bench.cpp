// Products and squares of 16-, 32- and 64-word numbers, the division of a
// 4096-bit by a 2048-bit number, modular exponentiation at 1024, 2048
// and 4096 bits (a secret full-width exponent, and e = 65537), beside
// Botan's portable code (every x86 feature bit cleared) and GMP (its
// assembly: for reference), and the primality test of a 2048-bit prime
// beside GMP's mpz_probab_prime_p (p, 40). Prints one line
// "ratio <op>-<size>-<peer> <our time / the peer's>" per case.
#include <gmp.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/bigint.h>
#include <botan/cpuid.h>
#include <botan/divide.h>
#include <botan/numthry.h>
#include <botan/pow_mod.h>
#include <fmt/core.h>
#include <qiz-lc/bn.h>

#include "bench/ratio_reporter.hpp"

namespace {

constexpr int kRepetitions = 5;

// Deterministic words with the top bit set, so the width is exact.
std::vector<std::uint8_t> number_bytes(std::size_t words, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(words * 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Seed 1 gives 18 for the first byte and 169 for the second. Different seeds give operands
    // that differ in content but not in width.
    bytes[i] = static_cast<std::uint8_t>(i * 151 + seed * 17 + 1);
  }
  if (!bytes.empty()) {
    // Byte 0 is the most significant, as the numbers are read big-endian: 18 (0x12) becomes 0x92,
    // so 16 words are exactly 1024 bits.
    bytes[0] |= 0x80;
  }
  return bytes;
}

void botan_portable() {
  // Clears flags 0 to 62 one at a time. The setting is process-wide, so it stays in force for
  // later Botan benchmarks.
  for (int bit = 0; bit < 63; ++bit) {
    Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(std::uint64_t{1} << bit));
  }
}

// Owns the operands, the results and the scratch context, so that none of them is allocated inside
// the timed loop. Copying is deleted because two owners would free the same numbers twice.
struct Ours {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a;
  BIGNUM* b;
  BIGNUM* r = BN_new();
  BIGNUM* q = BN_new();
  // A null last argument makes BN_bin2bn allocate the number. It reads the bytes most significant
  // first.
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
    // The arguments after the count mean most significant word first, one-byte words, native byte
    // order and no unused bits. GMP thus reads the same big-endian value as BN_bin2bn does.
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
  // Division ignores the words argument: the dividend has 64 words (4096 bits) and the divisor 32
  // (2048 bits). Both top bits are set, so the divisor is never zero.
  return number_bytes(static_cast<std::size_t>(op == Op::kDiv ? 64 : words), 1);
}
std::vector<std::uint8_t> second_operand(Op op, std::int64_t words) {
  return number_bytes(static_cast<std::size_t>(op == Op::kDiv ? 32 : words), 2);
}

void BM_Ours(benchmark::State& state, Op op) {
  Ours n(first_operand(op, state.range(0)), second_operand(op, state.range(0)));
  for (auto _ : state) {
    // For division n.r receives the remainder and n.q the quotient, so n.r is written whichever
    // operation runs.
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
  // Declared outside the loop, so that later iterations can reuse the storage of q and r.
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
      // Passing the same operand twice lets GMP take its squaring path, which makes this the
      // counterpart of BN_sqr.
      mpz_mul(n.r, n.a, n.a);
    } else {
      mpz_tdiv_qr(n.q, n.r, n.a, n.b);
    }
    // mpz_t is an array of one struct, and _mp_d points to the limbs that hold the result.
    benchmark::DoNotOptimize(n.r[0]._mp_d);
  }
}

// Exponentiation: a base below an odd modulus of the given words, and a
// full-width exponent or 65537. Every call builds its own Montgomery
// context, as Botan's power_mod does.
enum class Exp { kConsttime, kE65537 };

std::vector<std::uint8_t> exp_modulus(std::int64_t words) {
  auto bytes = number_bytes(static_cast<std::size_t>(words), 3);
  // Montgomery reduction works only with an odd modulus, and mpz_powm_sec demands one too.
  bytes.back() |= 1;
  return bytes;
}
std::vector<std::uint8_t> exp_base(std::int64_t words) {
  auto bytes = number_bytes(static_cast<std::size_t>(words), 4);
  // Seed 4 makes the first byte 0xc5, and the mask turns it into 0x45. The modulus starts with
  // 0xb4, so the base is already reduced, as the Montgomery functions expect.
  bytes[0] &= 0x7f;  // below the modulus, whose top bit is set
  return bytes;
}
std::vector<std::uint8_t> exp_exponent(Exp exp, std::int64_t words) {
  // The three bytes are big-endian: 65536 + 0 + 1 = 65537. The other exponent is as wide as the
  // modulus, with its top bit set, so 64 words mean a 4096-bit exponent.
  return exp == Exp::kE65537 ? std::vector<std::uint8_t>{0x01, 0x00, 0x01}
                             : number_bytes(static_cast<std::size_t>(words), 5);
}

void BM_OursExp(benchmark::State& state, Exp exp) {
  const auto m = exp_modulus(state.range(0)), a = exp_base(state.range(0)),
             p = exp_exponent(exp, state.range(0));
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bm = BN_bin2bn(m.data(), m.size(), nullptr);
  BIGNUM* ba = BN_bin2bn(a.data(), a.size(), nullptr);
  BIGNUM* bp = BN_bin2bn(p.data(), p.size(), nullptr);
  BIGNUM* r = BN_new();
  for (auto _ : state) {
    // The full-width exponent stands for a secret and takes the constant-time routine. 65537 is
    // public, so it takes the variable-time one. The last argument is null because no prepared
    // Montgomery context is passed in.
    const int ok = exp == Exp::kConsttime
                       ? BN_mod_exp_mont_consttime(r, ba, bp, bm, ctx, nullptr)
                       : BN_mod_exp_mont(r, ba, bp, bm, ctx, nullptr);
    if (!ok) {
      state.SkipWithError("failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  BN_free(r);
  BN_free(bp);
  BN_free(ba);
  BN_free(bm);
  BN_CTX_free(ctx);
}

void BM_BotanExp(benchmark::State& state, Exp exp) {
  botan_portable();
  const auto m = exp_modulus(state.range(0)), a = exp_base(state.range(0)),
             p = exp_exponent(exp, state.range(0));
  const Botan::BigInt bm(m.data(), m.size()), ba(a.data(), a.size()), bp(p.data(), p.size());
  for (auto _ : state) {
    // The same call serves both exponents. The result is created in each iteration, so its
    // allocation is part of the time.
    Botan::BigInt r = Botan::power_mod(ba, bp, bm);
    benchmark::DoNotOptimize(r.data());
  }
}

void BM_GmpExp(benchmark::State& state, Exp exp) {
  const auto m = exp_modulus(state.range(0)), a = exp_base(state.range(0)),
             p = exp_exponent(exp, state.range(0));
  mpz_t gm, ga, gp, r;
  mpz_inits(gm, ga, gp, r, nullptr);
  mpz_import(gm, m.size(), 1, 1, 0, 0, m.data());
  mpz_import(ga, a.size(), 1, 1, 0, 0, a.data());
  mpz_import(gp, p.size(), 1, 1, 0, 0, p.data());
  for (auto _ : state) {
    // Mirrors the choice in BM_OursExp: mpz_powm_sec is GMP's routine for secret exponents and
    // needs a positive exponent, which number_bytes ensures by setting the top bit.
    if (exp == Exp::kConsttime) {
      mpz_powm_sec(r, ga, gp, gm);
    } else {
      mpz_powm(r, ga, gp, gm);
    }
    benchmark::DoNotOptimize(r[0]._mp_d);
  }
  mpz_clears(gm, ga, gp, r, nullptr);
}

// Registers one operation for the three libraries under one name. The arguments become part of the
// benchmark's name, as in "BM_Ours/mul/16", so three uses of mul with different sizes stay
// distinct.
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
// The 64 only ends up in the name, since the operand functions fix the widths for division.
KELVO_BN_CASES(div, Op::kDiv, 64);
#undef KELVO_BN_CASES

// Here words is the width of the modulus, from which the base and the full-width exponent take
// theirs.
#define KELVO_BN_EXP_CASES(name, exp, words)                                                  \
  BENCHMARK_CAPTURE(BM_OursExp, name, exp)->Arg(words)->Repetitions(kRepetitions);           \
  BENCHMARK_CAPTURE(BM_BotanExp, name, exp)->Arg(words)->Repetitions(kRepetitions);          \
  BENCHMARK_CAPTURE(BM_GmpExp, name, exp)->Arg(words)->Repetitions(kRepetitions)
KELVO_BN_EXP_CASES(modexp_consttime, Exp::kConsttime, 16);
KELVO_BN_EXP_CASES(modexp_consttime, Exp::kConsttime, 32);
KELVO_BN_EXP_CASES(modexp_consttime, Exp::kConsttime, 64);
KELVO_BN_EXP_CASES(modexp_e65537, Exp::kE65537, 16);
KELVO_BN_EXP_CASES(modexp_e65537, Exp::kE65537, 32);
KELVO_BN_EXP_CASES(modexp_e65537, Exp::kE65537, 64);
#undef KELVO_BN_EXP_CASES

// The prime after a fixed 2048-bit number: a prime of no special form.
struct FixedPrime {
  mpz_t gmp;
  BIGNUM* ours;
  FixedPrime() {
    const auto bytes = number_bytes(32, 6);
    mpz_init(gmp);
    mpz_import(gmp, bytes.size(), 1, 1, 0, 0, bytes.data());
    // Searches upwards from the 2048-bit start value, with input and output in the same variable.
    mpz_nextprime(gmp, gmp);
    // Rounds the bit length up to whole bytes: (2048 + 7) / 8 = 256. mpz_export writes without a
    // bound of its own, so the vector must be this large beforehand.
    std::vector<std::uint8_t> prime((mpz_sizeinbase(gmp, 2) + 7) / 8);
    mpz_export(prime.data(), nullptr, 1, 1, 0, 0, gmp);
    // The exported bytes are big-endian, so both fields hold the same prime and both libraries
    // test the same number.
    ours = BN_bin2bn(prime.data(), prime.size(), nullptr);
  }
};

const FixedPrime& fixed_prime() {
  // Built on the first call and then shared by both primality benchmarks. The object lives on the
  // heap and is kept until the process ends, so no destructor runs for it.
  static const auto& prime = *new FixedPrime;
  return prime;
}

// Our count for the size (0), at least 16 blinded constant-time rounds,
// with trial division; GMP's 40 are Baillie-PSW and 16 Miller-Rabin rounds
// after its own trial division, in variable time.
void BM_OursPrimality(benchmark::State& state) {
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    int is_prime = 0;
    // The return value tells whether the test could run, and is_prime carries the verdict. Both
    // are checked, so an internal error is not timed as a result.
    if (!BN_primality_test(&is_prime, fixed_prime().ours, 0, ctx, 1, nullptr) || !is_prime) {
      state.SkipWithError("prime not recognised");
      break;
    }
  }
  BN_CTX_free(ctx);
}

void BM_GmpPrimality(benchmark::State& state) {
  for (auto _ : state) {
    // GMP returns 2 for a certain prime, 1 for a probable one and 0 for a composite, so only 0 is
    // a failure.
    if (mpz_probab_prime_p(fixed_prime().gmp, 40) == 0) {
      state.SkipWithError("prime not recognised");
      break;
    }
  }
}

BENCHMARK(BM_OursPrimality)->Repetitions(kRepetitions);
BENCHMARK(BM_GmpPrimality)->Repetitions(kRepetitions);

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  const auto ratio = [&](const std::string& label, const std::string& ours, const std::string& peer) {
    // The call comes first so that one missing case does not suppress the lines after it.
    complete = reporter.print_ratio(label, ours, peer) && complete;
  };
  // arg is the number in the registered benchmark name and size the text in the printed label.
  // They part ways for division, where "64" is shown as "4096by2048".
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
      // For mul, 16 and gmp this compares "BM_Ours/mul/16" with "BM_Gmp/mul/16" under the label
      // "mul-16w-gmp".
      ratio(fmt::format("{}-{}-{}", c.op, c.size, peer), "BM_Ours" + suffix, peer_bench + suffix);
    }
  }
  for (const char* exp : {"consttime", "e65537"}) {
    // Benchmarks are named by 64-bit words and labels by bits: 16 * 64 = 1024. The suffix
    // "/modexp_consttime/16" has to match the name given to KELVO_BN_EXP_CASES.
    for (const auto& [words, bits] : {std::pair{"16", "1024"}, std::pair{"32", "2048"},
                                      std::pair{"64", "4096"}}) {
      const std::string suffix = fmt::format("/modexp_{}/{}", exp, words);
      ratio(fmt::format("modexp-{}-{}-botan", exp, bits), "BM_OursExp" + suffix,
            "BM_BotanExp" + suffix);
      ratio(fmt::format("modexp-{}-{}-gmp", exp, bits), "BM_OursExp" + suffix,
            "BM_GmpExp" + suffix);
    }
  }
  // Registered without arguments, so the bare function names are enough.
  ratio("primality-2048-gmp", "BM_OursPrimality", "BM_GmpPrimality");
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
  // The exit status is 1 if a ratio could not be printed, for instance because a filter left its
  // benchmark out.
  return print_ratios(reporter) ? 0 : 1;
}
