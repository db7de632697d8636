// The library's random generator beside the kernel's: the latency of 32 bytes
// in a warm thread, and the time to the first byte in a fresh process, which
// includes seeding. Prints the ratios at the end.
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/bindings/rand.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void fill_with_library(std::span<std::uint8_t> out) {
  if (!kelvo::crypto::bindings::rand::fill(out)) std::abort();
}

void fill_with_kernel(std::span<std::uint8_t> out) {
  if (::getrandom(out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
}

void BM_Library32(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    fill_with_library(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Library32);

void BM_Getrandom32(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    fill_with_kernel(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Getrandom32);

// Median nanoseconds from fork to the first random byte in the child.
double first_byte_ns(void (*fill)(std::span<std::uint8_t>), int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      const auto start = Clock::now();
      std::array<std::uint8_t, 1> byte{};
      fill(byte);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      (void)::write(pipe_fds[1], &ns, sizeof(ns));
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    double ns = 0;
    if (::read(pipe_fds[0], &ns, sizeof(ns)) == sizeof(ns)) samples.push_back(ns);
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
  }
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A fresh process: the library seeds its generator on first use.
  const double library_first = first_byte_ns(fill_with_library, 20);
  const double kernel_first = first_byte_ns(fill_with_kernel, 20);
  fmt::print("\n32-byte latency ({}): library {:.0f} ns, getrandom {:.0f} ns, ratio {:.2f}\n", reporter.source(),
             reporter.figure("BM_Library32").value_or(0), reporter.figure("BM_Getrandom32").value_or(0),
             reporter.ratio("BM_Library32", "BM_Getrandom32").value_or(0));
  fmt::print("first byte in a fresh process (median of 20): library {:.0f} ns, getrandom {:.0f} ns, ratio {:.2f}\n",
             library_first, kernel_first, library_first / kernel_first);
}
