// The library's CPU-jitter entropy source, which seeds the process-wide seed
// DRBG. Noise: the time a memory-access loop takes, read from the monotonic
// clock; samples pass the SP 800-90B repetition-count and adaptive-proportion
// tests (always on) and are conditioned with SHA3-256, each 32-byte output
// block from (256 + 64) x oversampling-rate samples, the rate being at least 1.
// A failed health test fails the collector for good; its owner frees it and
// makes a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/qiz-lc/crypto/jitter/health.hpp"

namespace qiz::lc::jitter {

// Nanoseconds from a monotonic clock.
using Clock = std::uint64_t (*)();
std::uint64_t monotonic_ns();

// Flag: enforce the health tests. They are always enforced; the flag is
// accepted for callers that ask for it.
inline constexpr unsigned kForceHealthTests = 32;

// What the seed generator needs of a collector.
class EntropyCollector {
 public:
  virtual ~EntropyCollector() = default;
  // Fills len bytes and returns len; anything else is a failure.
  virtual long read(std::uint8_t* out, std::size_t len) = 0;
};

class Collector final : public EntropyCollector {
 public:
  // Null when flags has unknown bits, or when the start-up test (1024 samples
  // through the health tests) fails, e.g. on a clock too coarse to show
  // jitter.
  static std::unique_ptr<Collector> create(unsigned oversampling_rate, unsigned flags, Clock clock = monotonic_ns);

  // EntropyCollector: a negative value when a health test failed (now or
  // before).
  long read(std::uint8_t* out, std::size_t len) override;

 private:
  Collector(unsigned oversampling_rate, Clock clock);
  // The next sample that passes the health tests (stuck ones, which show no
  // change, are skipped); false on a health failure.
  bool next_sample(std::uint64_t* sample);

  unsigned oversampling_rate_;
  Clock clock_;
  std::vector<std::uint8_t> memory_;
  std::size_t position_ = 0;
  std::uint64_t previous_time_ = 0;
  std::uint64_t previous_delta_ = 0;
  RepetitionCountTest repetition_;
  AdaptiveProportionTest proportion_;
  bool failed_ = false;
};

}  // namespace qiz::lc::jitter
