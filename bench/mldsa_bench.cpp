// ML-DSA-44, -65 and -87 key generation, signing and verification through the
// key object's methods, beside Botan's Ed25519 on its portable code (every x86
// feature bit cleared), the signature used in the same TLS role. Signing
// cycles through 1,000 distinct messages, since its time varies with
// rejections. Prints "ratio mldsa<set>-<op>-ed25519<op'> <ours / Ed25519>".
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/auto_rng.h>
#include <botan/cpuid.h>
#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <fmt/core.h>
#include <qiz-lc/pqdsa.h>

#include "bench/ratio_reporter.hpp"

namespace {

constexpr int kRepetitions = 5;
// Also the fixed iteration count of the signing cases, so each repetition goes through the whole
// list exactly once.
constexpr int kMessages = 1000;
constexpr std::size_t kMessageBytes = 64;

// Depends on the index alone, so every run signs the same messages.
std::vector<std::uint8_t> message(int index) {
  std::vector<std::uint8_t> bytes(kMessageBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(index * 131 + i * 7 + (index >> 8));
  }
  return bytes;
}

// Built on the first call and shared by both benchmarks afterwards. They fetch it before their
// loops, so building it is never timed.
const std::vector<std::vector<std::uint8_t>>& messages() {
  static const auto all = [] {
    std::vector<std::vector<std::uint8_t>> made;
    for (int i = 0; i < kMessages; ++i) {
      made.push_back(message(i));
    }
    return made;
  }();
  return all;
}

// Process-wide and not undone here; BM_Ed25519 calls it before it makes its key, signer and
// verifier.
void botan_portable() {
  for (int bit = 0; bit < 63; ++bit) {
    Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(std::uint64_t{1} << bit));
  }
}

enum class Op { kKeygen, kSign, kVerify };

// A key pair with buffers sized for one parameter set. The order of the members matters: set is
// declared first because the three vector sizes are read through it. The nid must be one the
// lookup knows, since its result is used at once.
struct MldsaKey {
  const PQDSA* set;
  std::vector<std::uint8_t> public_key, private_key, signature;
  explicit MldsaKey(int nid)
      : set(PQDSA_find_dsa_by_nid(nid)),
        public_key(set->public_key_len),
        private_key(set->private_key_len),
        signature(set->signature_len) {
    // First byte 7 and the rest zero: a fixed seed, so each run works with the same key.
    const std::array<std::uint8_t, 32> seed{7};
    set->method->generate_from_seed(public_key.data(), private_key.data(), seed.data());
  }
};

// Times one operation per run. The loop's writes may replace the key or the signature made in the
// set-up, which is harmless only because no run mixes operations: after key generation from the
// second seed, the old signature would no longer match the public key.
void BM_Mldsa(benchmark::State& state, int nid, Op op) {
  MldsaKey key(nid);
  const PQDSA_METHOD* method = key.set->method;
  const auto& all = messages();
  std::size_t len = 0;
  // Gives the verify case a signature over message 0. The null pointer and 0 at the end are an
  // empty context string, which verification must repeat.
  method->sign_with_context(key.private_key.data(), key.signature.data(), &len, all[0].data(), all[0].size(), nullptr,
                            0);
  // Key generation samples by rejection, so its work depends on the seed; a fixed one makes all
  // iterations alike.
  const std::array<std::uint8_t, 32> seed{3};
  int next = 0;
  for (auto _ : state) {
    int ok = 1;
    if (op == Op::kKeygen) {
      ok = method->generate_from_seed(key.public_key.data(), key.private_key.data(), seed.data());
    } else if (op == Op::kSign) {
      const auto& m = all[next];
      // Wraps from 999 to 0.
      next = (next + 1) % kMessages;
      ok =
          method->sign_with_context(key.private_key.data(), key.signature.data(), &len, m.data(), m.size(), nullptr, 0);
    } else {
      ok = method->verify_with_context(key.public_key.data(), key.signature.data(), key.signature.size(), all[0].data(),
                                       all[0].size(), nullptr, 0);
    }
    // In a range-for loop SkipWithError does not end the iterations by itself, hence the break.
    if (!ok) {
      state.SkipWithError("failed");
      break;
    }
    benchmark::DoNotOptimize(key.signature.data());
  }
}

// Expects kSign or kVerify: any value other than kSign runs verification. "Pure" is plain Ed25519
// over the message, without hashing it first.
void BM_Ed25519(benchmark::State& state, Op op) {
  botan_portable();
  Botan::AutoSeeded_RNG rng;
  const Botan::Ed25519_PrivateKey key(rng);
  Botan::PK_Signer signer(key, rng, "Pure");
  Botan::PK_Verifier verifier(key, "Pure");
  const auto& all = messages();
  const auto signature = signer.sign_message(all[0], rng);
  int next = 0;
  for (auto _ : state) {
    if (op == Op::kSign) {
      const auto& m = all[next];
      next = (next + 1) % kMessages;
      benchmark::DoNotOptimize(signer.sign_message(m, rng));
    } else if (!verifier.verify_message(all[0], signature)) {
      state.SkipWithError("failed");
      break;
    }
  }
}

BENCHMARK_CAPTURE(BM_Ed25519, sign, Op::kSign)->Iterations(kMessages)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_Ed25519, verify, Op::kVerify)->Repetitions(kRepetitions);
// Registers three cases per set, such as BM_Mldsa/mldsa44_sign; print_ratios builds the same names
// from strings, so a renamed suffix has to change in both places. Only signing fixes its
// iterations, since only its message changes from one to the next.
#define KELVO_MLDSA_CASES(name, nid)                                                                          \
  BENCHMARK_CAPTURE(BM_Mldsa, name##_keygen, nid, Op::kKeygen)->Repetitions(kRepetitions);                    \
  BENCHMARK_CAPTURE(BM_Mldsa, name##_sign, nid, Op::kSign)->Iterations(kMessages)->Repetitions(kRepetitions); \
  BENCHMARK_CAPTURE(BM_Mldsa, name##_verify, nid, Op::kVerify)->Repetitions(kRepetitions)
KELVO_MLDSA_CASES(mldsa44, NID_MLDSA44);
KELVO_MLDSA_CASES(mldsa65, NID_MLDSA65);
KELVO_MLDSA_CASES(mldsa87, NID_MLDSA87);
#undef KELVO_MLDSA_CASES

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  // Nine ratios share two Ed25519 measurements. Key generation is set against Ed25519
  // verification, as no Ed25519 key generation is registered. For mldsa65, signing divides
  // BM_Mldsa/mldsa65_sign by BM_Ed25519/sign.
  for (const char* set : {"mldsa44", "mldsa65", "mldsa87"}) {
    const std::string ours = fmt::format("BM_Mldsa/{}_", set);
    // print_ratio comes before && so that one missing case does not suppress the ratios after it.
    complete =
        reporter.print_ratio(fmt::format("{}-keygen-ed25519verify", set), ours + "keygen", "BM_Ed25519/verify") &&
        complete;
    complete =
        reporter.print_ratio(fmt::format("{}-sign-ed25519sign", set), ours + "sign", "BM_Ed25519/sign") && complete;
    complete =
        reporter.print_ratio(fmt::format("{}-verify-ed25519verify", set), ours + "verify", "BM_Ed25519/verify") &&
        complete;
  }
  out.flush();
  return complete;
}

}  // namespace

// The cases register themselves before main starts. The exit code is 1 when a ratio lacks one of
// its cases, as after a narrow filter.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time: the machine is shared, and waiting for a core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return print_ratios(reporter) ? 0 : 1;
}
