/*
 * Keeps running counts over the samples, one of consecutive repeats and one of recurrences within
 * a window, and reports failure at the cut-off.
 */
#include "crypto/qiz-lc/crypto/jitter/health.hpp"

namespace qiz::lc::jitter {

bool RepetitionCountTest::add(std::uint64_t sample) {
  if (run_ != 0 && sample == last_) {
    ++run_;
  } else {
    last_ = sample;
    run_ = 1;
  }
  return run_ < kCutoff;
}

bool AdaptiveProportionTest::add(std::uint64_t sample) {
  if (seen_ == kWindow) {
    seen_ = 0;
  }
  if (seen_ == 0) {
    reference_ = sample;
    matches_ = 0;
  }
  ++seen_;
  if (sample == reference_) {
    ++matches_;
  }
  return matches_ < kCutoff;
}

}  // namespace qiz::lc::jitter
