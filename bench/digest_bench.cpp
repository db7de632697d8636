// SHA-256 and SHA-512 throughput of the program's crypto library (through the
// bindings' one-shot digest) beside Botan's, at 64 B, 1 KiB and 1 MiB. On
// x86_64 ours is the portable code, while Botan picks the SHA extensions or
// BMI2 where the processor has them; so Botan also runs with those switched
// off (its label names the back end). Prints one line
// "ratio <hash>-<size> <our CPU time / portable Botan's>" per case at the
// end, from the medians when run with --benchmark_repetitions=N.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/cpuid.h>
#include <botan/hash.h>
#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/bindings/digest.hpp"

namespace {

namespace digest = kelvo::crypto::bindings::digest;
using kelvo::crypto::bindings::DigestAlgorithm;

std::vector<std::uint8_t> input(std::int64_t size) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  return data;
}

void BM_Ours(benchmark::State& state, const DigestAlgorithm* algorithm) {
  const auto data = input(state.range(0));
  for (auto _ : state) {
    auto out = digest::digest(*algorithm, data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The hash object is made once, as a caller hashing many messages would; its
// final into a caller's buffer allocates nothing.
void run_botan(benchmark::State& state, const char* name) {
  const auto data = input(state.range(0));
  const auto hash = Botan::HashFunction::create_or_throw(name);
  state.SetLabel(hash->provider());
  std::uint8_t out[64];
  for (auto _ : state) {
    hash->update(data.data(), data.size());
    hash->final(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Botan(benchmark::State& state, const char* name) { run_botan(state, name); }

void BM_BotanPortable(benchmark::State& state, const char* name) {
  Botan::CPUID::clear_cpuid_bit(Botan::CPUID::CPUID_SHA_BIT);
  Botan::CPUID::clear_cpuid_bit(Botan::CPUID::CPUID_BMI2_BIT);
  run_botan(state, name);
  Botan::CPUID::initialize();
}

constexpr std::int64_t kSizes[] = {64, 1024, 1 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : kSizes) {
    b->Arg(size);
  }
}

BENCHMARK_CAPTURE(BM_Ours, sha256, &digest::kSha256)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Botan, sha256, "SHA-256")->Apply(sizes);
BENCHMARK_CAPTURE(BM_BotanPortable, sha256, "SHA-256")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, sha512, &digest::kSha512)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Botan, sha512, "SHA-512")->Apply(sizes);
BENCHMARK_CAPTURE(BM_BotanPortable, sha512, "SHA-512")->Apply(sizes);

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  // On the reporter's own stream, so the lines never interleave with its table.
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  for (const char* hash : {"sha256", "sha512"}) {
    for (const std::int64_t size : kSizes) {
      const std::string suffix = fmt::format("/{}/{}", hash, size);
      complete =
          reporter.print_ratio(fmt::format("{}-{}", hash, size), "BM_Ours" + suffix, "BM_BotanPortable" + suffix) &&
          complete;
    }
  }
  out.flush();
  return complete;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // CPU time: the machine is shared, and waiting for a core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return print_ratios(reporter) ? 0 : 1;
}
