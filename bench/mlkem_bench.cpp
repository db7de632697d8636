// ML-KEM-512, -768 and -1024 key generation, encapsulation and decapsulation
// beside one X25519 scalar multiplication by Botan (curve25519_donna,
// portable C++), the other half of the hybrid X25519MLKEM768 key share: no
// library on the machine implements ML-KEM. Prints one line
// "ratio mlkem<set>-<operation>-x25519 <our time / X25519's>" per case at the
// end.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/curve25519.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/mlkem.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/params.hpp"

namespace {

namespace mlkem = qiz::lc::mlkem;

// Sizes and entry points of one parameter set behind plain function pointers, so that a single
// BM_Mlkem serves all three. The functions return 0 on success.
struct Set {
  std::size_t ek_bytes;
  std::size_t dk_bytes;
  std::size_t ciphertext_bytes;
  // Writes the encapsulation key and its length, then the decapsulation key and its length, from
  // the seed that comes last.
  int (*keypair)(std::uint8_t*, std::size_t*, std::uint8_t*, std::size_t*, const std::uint8_t*);
  // Writes the ciphertext and the secret from the encapsulation key and 32 bytes of randomness.
  int (*encapsulate)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  // Writes the secret from the ciphertext and the decapsulation key.
  int (*decapsulate)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
};

// K has to match the functions passed in: their signatures are the same for every set, so the
// compiler would accept a mismatch and the buffers would get the wrong sizes. The set's number is
// 256 * K, so 768 goes with K = 3.
template <int K>
Set describe(decltype(Set::keypair) keypair, decltype(Set::encapsulate) encapsulate,
             decltype(Set::decapsulate) decapsulate) {
  using P = mlkem::Params<K>;
  // Filled by position: the three sizes share a type, so swapping two of them would still compile.
  return {P::ek_bytes, P::dk_bytes, P::ciphertext_bytes, keypair, encapsulate, decapsulate};
}

const Set kMlkem512 =
    describe<2>(mlkem::mlkem512_keypair_from_seed, mlkem::mlkem512_encapsulate_with_seed, mlkem::mlkem512_decapsulate);
const Set kMlkem768 =
    describe<3>(mlkem::mlkem768_keypair_from_seed, mlkem::mlkem768_encapsulate_with_seed, mlkem::mlkem768_decapsulate);
const Set kMlkem1024 = describe<4>(mlkem::mlkem1024_keypair_from_seed, mlkem::mlkem1024_encapsulate_with_seed,
                                   mlkem::mlkem1024_decapsulate);

enum class Op { kKeygen, kEncaps, kDecaps };

// Makes a key pair and a ciphertext for it before the timing, then repeats one operation.
// Decapsulation thus gets a ciphertext that belongs to its key and follows the ordinary path, not
// the rejection one. Seed and randomness are fixed, so all iterations do the same work.
void BM_Mlkem(benchmark::State& state, const Set& set, Op op) {
  std::vector<std::uint8_t> seed(mlkem::kSeedBytes, 0x5a);
  const std::vector<std::uint8_t> m(32, 0x3c);
  std::vector<std::uint8_t> ek(set.ek_bytes);
  std::vector<std::uint8_t> dk(set.dk_bytes);
  std::vector<std::uint8_t> ciphertext(set.ciphertext_bytes);
  std::uint8_t secret[32];
  std::size_t ek_len = ek.size();
  std::size_t dk_len = dk.size();
  // Encapsulation needs the key the first call writes, so the order matters, and || skips it when
  // key generation fails.
  if (set.keypair(ek.data(), &ek_len, dk.data(), &dk_len, seed.data()) != 0 ||
      set.encapsulate(ciphertext.data(), secret, ek.data(), m.data()) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    int status = 0;
    switch (op) {
      case Op::kKeygen:
        // The lengths go in by pointer, so each call starts again from the full buffer sizes.
        ek_len = ek.size();
        dk_len = dk.size();
        status = set.keypair(ek.data(), &ek_len, dk.data(), &dk_len, seed.data());
        break;
      case Op::kEncaps:
        status = set.encapsulate(ciphertext.data(), secret, ek.data(), m.data());
        break;
      case Op::kDecaps:
        status = set.decapsulate(secret, ciphertext.data(), dk.data());
        break;
    }
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(secret);
    // Makes the compiler assume that memory is read here, so the writes into the key and
    // ciphertext buffers count as used.
    benchmark::ClobberMemory();
  }
}

// Sets no repetitions: a case runs once unless --benchmark_repetitions asks for more. The names,
// such as BM_Mlkem/mlkem768_encaps, must match those print_ratios puts together.
#define KELVO_MLKEM_CASES(name, set)                            \
  BENCHMARK_CAPTURE(BM_Mlkem, name##_keygen, set, Op::kKeygen); \
  BENCHMARK_CAPTURE(BM_Mlkem, name##_encaps, set, Op::kEncaps); \
  BENCHMARK_CAPTURE(BM_Mlkem, name##_decaps, set, Op::kDecaps)
KELVO_MLKEM_CASES(mlkem512, kMlkem512);
KELVO_MLKEM_CASES(mlkem768, kMlkem768);
KELVO_MLKEM_CASES(mlkem1024, kMlkem1024);
#undef KELVO_MLKEM_CASES

void BM_BotanX25519(benchmark::State& state) {
  std::uint8_t scalar[32];
  // The X25519 base point: u = 9 in little-endian order, the other 31 bytes zero.
  std::uint8_t point[32] = {9};
  for (std::size_t i = 0; i < sizeof scalar; ++i) {
    // The cast keeps the low eight bits: the bytes start 1, 38, 75, and the last is 31 * 37 + 1 =
    // 1148, stored as 124.
    scalar[i] = static_cast<std::uint8_t>(i * 37 + 1);
  }
  std::uint8_t out[32];
  for (auto _ : state) {
    Botan::curve25519_donna(out, scalar, point);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BotanX25519);

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  // On the reporter's own stream, so the lines never interleave with its table.
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  // All nine ratios divide by the same X25519 measurement.
  for (const char* set : {"mlkem512", "mlkem768", "mlkem1024"}) {
    for (const char* op : {"keygen", "encaps", "decaps"}) {
      const std::string label = std::string(set) + "-" + op + "-x25519";
      // With the call on the left of &&, the remaining ratios are printed even after a gap.
      complete = reporter.print_ratio(label, std::string("BM_Mlkem/") + set + "_" + op, "BM_BotanX25519") && complete;
    }
  }
  out.flush();
  return complete;
}

}  // namespace

// Ratios come after the run because they are read from what the reporter collected; a missing case
// turns into exit code 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time: the machine is shared, and waiting for a core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return print_ratios(reporter) ? 0 : 1;
}
