// The continuous health tests of NIST SP 800-90B section 4.4 on the raw
// noise samples, for a claimed min-entropy of 1 bit per sample and a false
// alarm probability of 2^-30 per test.
#pragma once

#include <cstdint>

namespace qiz::lc::jitter {

// Fails when one value repeats kCutoff times in a row: 1 + ceil(30 / H).
class RepetitionCountTest {
 public:
  static constexpr unsigned kCutoff = 31;

  // false once the sample completes a failing run.
  bool add(std::uint64_t sample);

 private:
  std::uint64_t last_ = 0;
  unsigned run_ = 0;
};

// Fails when the first sample of a 512-sample window recurs kCutoff times
// within the window.
class AdaptiveProportionTest {
 public:
  static constexpr unsigned kWindow = 512;
  static constexpr unsigned kCutoff = 410;

  bool add(std::uint64_t sample);

 private:
  std::uint64_t reference_ = 0;
  unsigned seen_ = 0;  // samples of the current window
  unsigned matches_ = 0;
};

}  // namespace qiz::lc::jitter
