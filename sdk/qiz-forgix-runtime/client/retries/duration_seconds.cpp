#include "sdk/qiz-forgix-runtime/client/retries/duration_seconds.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qiz::forgix::runtime::client::retries {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr types::Duration kMaxDuration{std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1};

// `seconds` is finite and in [0, 2^64), so both casts are defined.
types::Duration nearest_duration(double seconds) {
  const double whole = std::floor(seconds);
  auto nanos = static_cast<std::uint32_t>(std::llround((seconds - whole) * kNanosPerSecond));
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos == kNanosPerSecond) {
    if (secs == std::numeric_limits<std::uint64_t>::max()) return kMaxDuration;
    ++secs;
    nanos = 0;
  }
  return {secs, nanos};
}

}  // namespace

double secs_f64(types::Duration duration) {
  return static_cast<double>(duration.seconds) + static_cast<double>(duration.nanos) / kNanosPerSecond;
}

std::expected<types::Duration, std::string_view> try_duration_from_secs_f64(double seconds) {
  if (!std::isfinite(seconds)) return std::unexpected("cannot convert float seconds to Duration: value is not finite");
  if (seconds < 0) return std::unexpected("cannot convert float seconds to Duration: value is negative");
  if (seconds >= kTwoTo64) {
    return std::unexpected("cannot convert float seconds to Duration: value is too big");
  }
  return nearest_duration(seconds);
}

types::Duration saturating_duration_from_secs_f64(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return {};
  if (seconds >= kTwoTo64) return kMaxDuration;
  return nearest_duration(seconds);
}

types::Duration saturating_add(types::Duration a, types::Duration b) {
  std::uint64_t seconds = 0;
  if (__builtin_add_overflow(a.seconds, b.seconds, &seconds)) return kMaxDuration;
  std::uint32_t nanos = a.nanos + b.nanos;
  if (nanos >= kNanosPerSecond) {
    if (__builtin_add_overflow(seconds, 1, &seconds)) return kMaxDuration;
    nanos -= kNanosPerSecond;
  }
  return {seconds, nanos};
}

}  // namespace qiz::forgix::runtime::client::retries
