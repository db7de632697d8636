// AES-128 counter mode, and AES-128/256-GCM and ChaCha20-Poly1305 seal and
// open of the program's crypto library beside Botan's, both on portable
// code: ours has no x86 back ends, and Botan runs with every x86 feature
// bit cleared. Prints one line "ratio <case> <our time / Botan's time>" per
// case at the end.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/aead.h>
#include <botan/cpuid.h>
#include <botan/stream_cipher.h>
#include <fmt/core.h>
#include <qiz-lc/aead.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/gcm.hpp"

namespace {

std::vector<std::uint8_t> input(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The odd multiplier makes 256 consecutive bytes all different, and the pattern then repeats.
    // With seed 1 the bytes start 1, 132, 7, since 2 * 131 + 1 = 263 wraps to 7. Both libraries
    // get identical input when size and seed match.
    data[i] = static_cast<std::uint8_t>(i * 131 + seed);
  }
  return data;
}

void botan_portable() {
  for (int bit = 0; bit < 63; ++bit) {
    // Each pass clears one flag, from bit 0 to bit 62. Botan keeps its feature bits process-wide,
    // so the effect outlasts the benchmark that calls this, and a second call changes nothing.
    Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(std::uint64_t{1} << bit));
  }
}

constexpr std::size_t kCtrBytes = 16384;
const std::uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void BM_OursCtr(benchmark::State& state) {
  const auto key = input(16, 1);
  const auto data = input(kCtrBytes, 2);
  std::vector<std::uint8_t> out(data.size());
  AES_KEY schedule;
  // Fills the schedule and hands back the function that the loop calls with that same schedule, so
  // key setup stays out of the timing.
  const auto ctr = qiz::lc::gcm::aes_ctr_set_key(&schedule, nullptr, nullptr, key.data(), key.size());
  std::uint8_t ivec[16] = {};
  for (auto _ : state) {
    // The length is counted in 16-byte blocks, not bytes: 16384 / 16 = 1024. kCtrBytes must stay a
    // multiple of 16, or the tail would be left out here while Botan's side still processed it.
    ctr(data.data(), out.data(), data.size() / 16, &schedule, ivec);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OursCtr);

void BM_BotanCtr(benchmark::State& state) {
  botan_portable();
  const auto key = input(16, 1);
  const auto data = input(kCtrBytes, 2);
  std::vector<std::uint8_t> out(data.size());
  // The 4 asks for a 4-byte big-endian counter, the width GCM uses.
  const auto ctr = Botan::StreamCipher::create_or_throw("CTR-BE(AES-128,4)");
  ctr->set_key(key.data(), key.size());
  const std::uint8_t ivec[16] = {};
  // Set once, before the timing: Botan's keystream position moves on from one iteration to the
  // next.
  ctr->set_iv(ivec, sizeof ivec);
  for (auto _ : state) {
    ctr->cipher(data.data(), out.data(), data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_BotanCtr);

enum class Op { kSeal, kOpen };

// The method arrives as a function because the EVP_aead_* names are functions that return the
// algorithm's description. It is called once, at init.
void BM_OursAead(benchmark::State& state, const EVP_AEAD* (*method)(), std::size_t key_len, Op op) {
  const auto key = input(key_len, 3);
  const auto plaintext = input(static_cast<std::size_t>(state.range(0)), 4);
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_zero(&ctx);
  if (!EVP_AEAD_CTX_init(&ctx, method(), key.data(), key.size(), 0)) {
    state.SkipWithError("init failed");
    return;
  }
  // All three algorithms add a 16-byte tag, so 1024 bytes of plaintext seal to 1040. The 0 given
  // to init asks for that default tag length.
  std::vector<std::uint8_t> sealed(plaintext.size() + 16);
  std::size_t sealed_len = 0;
  EVP_AEAD_CTX_seal(&ctx, sealed.data(), &sealed_len, sealed.size(), kNonce, sizeof kNonce, plaintext.data(),
                    plaintext.size(), nullptr, 0);
  // Large enough for either operation: sealing writes the plaintext length plus 16, opening writes
  // 16 bytes less than it reads.
  std::vector<std::uint8_t> out(sealed.size());
  for (auto _ : state) {
    std::size_t out_len = 0;
    const int ok = op == Op::kSeal ? EVP_AEAD_CTX_seal(&ctx, out.data(), &out_len, out.size(), kNonce, sizeof kNonce,
                                                       plaintext.data(), plaintext.size(), nullptr, 0)
                                   : EVP_AEAD_CTX_open(&ctx, out.data(), &out_len, out.size(), kNonce, sizeof kNonce,
                                                       sealed.data(), sealed_len, nullptr, 0);
    if (!ok) {
      // SkipWithError does not leave the loop by itself, so the break must follow. It still
      // reaches the cleanup below.
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_AEAD_CTX_cleanup(&ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The sealer runs once, before the timing, to make the ciphertext that kOpen reads. A second
// object, keyed the same way, does the timed work in the direction that op picks.
void BM_BotanAead(benchmark::State& state, const std::string& name, std::size_t key_len, Op op) {
  botan_portable();
  const auto key = input(key_len, 3);
  const auto plaintext = input(static_cast<std::size_t>(state.range(0)), 4);
  const auto sealer = Botan::AEAD_Mode::create_or_throw(name, Botan::ENCRYPTION);
  sealer->set_key(key.data(), key.size());
  sealer->start(kNonce, sizeof kNonce);
  Botan::secure_vector<std::uint8_t> sealed(plaintext.begin(), plaintext.end());
  sealer->finish(sealed);
  const auto mode = Botan::AEAD_Mode::create_or_throw(name, op == Op::kSeal ? Botan::ENCRYPTION : Botan::DECRYPTION);
  mode->set_key(key.data(), key.size());
  // The two arms differ in value category, so the result is a temporary, a copy of sealed in the
  // open case. Binding it to a const reference keeps it alive to the end of the function.
  const auto& source = op == Op::kSeal ? Botan::secure_vector<std::uint8_t>(plaintext.begin(), plaintext.end())
                                       : sealed;
  Botan::secure_vector<std::uint8_t> buffer;
  // Sealing appends the tag in place, so 1024 bytes grow to 1040. Reserving that much up front
  // keeps a reallocation out of the timed loop.
  buffer.reserve(source.size() + 16);
  for (auto _ : state) {
    // finish replaces the buffer's content with its result, so each iteration needs a fresh copy
    // of the source. That copy counts towards Botan's time.
    buffer.assign(source.begin(), source.end());
    mode->start(kNonce, sizeof kNonce);
    mode->finish(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One use registers four benchmarks: both libraries at 1024 and 16384 bytes. The name becomes part
// of the benchmark's name, so it must match an entry in the list in print_ratios.
#define KELVO_AEAD_CASES(name, method, botan_name, key_len, op)                         \
  BENCHMARK_CAPTURE(BM_OursAead, name, method, key_len, op)->Arg(1024)->Arg(16384); \
  BENCHMARK_CAPTURE(BM_BotanAead, name, botan_name, key_len, op)->Arg(1024)->Arg(16384)
KELVO_AEAD_CASES(aes128_seal, EVP_aead_aes_128_gcm, "AES-128/GCM", 16, Op::kSeal);
KELVO_AEAD_CASES(aes128_open, EVP_aead_aes_128_gcm, "AES-128/GCM", 16, Op::kOpen);
KELVO_AEAD_CASES(aes256_seal, EVP_aead_aes_256_gcm, "AES-256/GCM", 32, Op::kSeal);
KELVO_AEAD_CASES(aes256_open, EVP_aead_aes_256_gcm, "AES-256/GCM", 32, Op::kOpen);
KELVO_AEAD_CASES(chacha20_poly1305_seal, EVP_aead_chacha20_poly1305, "ChaCha20Poly1305", 32, Op::kSeal);
KELVO_AEAD_CASES(chacha20_poly1305_open, EVP_aead_chacha20_poly1305, "ChaCha20Poly1305", 32, Op::kOpen);
#undef KELVO_AEAD_CASES

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  // On the reporter's own stream, so the lines never interleave with its table.
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  const auto ratio = [&](const std::string& label, const std::string& ours, const std::string& peer) {
    // print_ratio stands before the && so that it still runs after an earlier case was missing,
    // and the remaining lines get printed.
    complete = reporter.print_ratio(label, ours, peer) && complete;
  };
  ratio("aes128-ctr-16384", "BM_OursCtr", "BM_BotanCtr");
  for (const char* aead : {"aes128_seal", "aes128_open", "aes256_seal", "aes256_open", "chacha20_poly1305_seal",
                           "chacha20_poly1305_open"}) {
    for (const char* size : {"1024", "16384"}) {
      // Rebuilds the registered names: aes128_seal and 1024 give "BM_OursAead/aes128_seal/1024"
      // and its Botan twin, printed under the label "aes128_seal-1024".
      const std::string suffix = std::string("/") + aead + "/" + size;
      ratio(std::string(aead) + "-" + size, "BM_OursAead" + suffix, "BM_BotanAead" + suffix);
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
  // A run narrowed with --benchmark_filter leaves cases out, so it ends with exit status 1.
  return print_ratios(reporter) ? 0 : 1;
}
