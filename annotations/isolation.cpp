/*
 * Turns pod annotation texts into numeric limits. A table of descriptors drives the work: for each
 * row the key is looked up, the text trimmed, a size suffix split off, the product taken with an
 * overflow check and, for bandwidths, bits divided down to bytes. A result of zero is refused,
 * others are clamped to the row's bounds. Rows are matched to the fields of ThrottleValues by
 * position, so the table and the assignments at the end must change together. No state is kept
 * between calls.
 */
#include "annotations/isolation.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "annotations/keys.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::annotations {

namespace {

namespace log = platform::log;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::isolation_annotations";
constexpr std::string_view kDisabled = "disabled";
constexpr std::uint64_t kBitsPerByte = 8;
// 2^64: products from this on do not fit.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Matching is case-sensitive: "k" is 1000 and "Ki" is 1024, while "20K" matches no entry and
// counts as unreadable.
struct Suffix {
  std::string_view text;
  std::uint64_t multiplier;
};

// Two-letter suffixes are tried first, so "Mi" is never read as "M".
constexpr Suffix kSuffixes[] = {
    {"Ti", 1ULL << 40},   {"Gi", 1ULL << 30}, {"Mi", 1ULL << 20},       {"Ki", 1ULL << 10},
    {"G", 1'000'000'000}, {"M", 1'000'000},   {"T", 1'000'000'000'000}, {"k", 1'000},
};

// The number is a view into the caller's text, so a Split must not outlive that text.
struct Split {
  std::string_view number;
  std::uint64_t multiplier;
};

// Separates the unit but does not check the number: "2.5Mi" gives "2.5" and 1048576, and "20 M"
// gives "20 " with its space, which the number parsers then refuse.
std::optional<Split> split_suffix(std::string_view value) {
  for (const auto& suffix : kSuffixes) {
    if (value.size() >= suffix.text.size() && value.ends_with(suffix.text)) {
      value.remove_suffix(suffix.text.size());
      // A bare suffix such as "Mi" has no number to multiply.
      if (value.empty()) return std::nullopt;
      return Split{value, suffix.multiplier};
    }
  }
  // Without a known suffix the text must end in a digit. That stops unknown units here, yet lets
  // "1.0e3" through to the fraction parser.
  if (!value.empty() && value.back() >= '0' && value.back() <= '9') return Split{value, 1};
  return std::nullopt;
}

// "1.5" times the multiplier, truncated; nothing when it is not a finite,
// non-negative number or the product reaches 2^64.
std::optional<std::uint64_t> fraction_product(std::string_view number, std::uint64_t multiplier) {
  bool negative = false;
  // from_chars reads a minus but not a plus, so the sign is taken off by hand to accept "+1.5".
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // from_chars would take a second sign.
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be consumed; otherwise "1.5 M", split into "1.5 ", would pass with its
  // trailing space.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  // "-0.0" passes as zero, so the caller reports it as a zero value and not as an unreadable one.
  if (negative && value != 0) return std::nullopt;
  const double product = value * static_cast<double>(multiplier);
  // Must precede the cast, because converting a double of 2^64 or more to a 64-bit integer is
  // undefined. "18446744073709551615.0" rounds to 2^64 as a double and is refused here.
  if (!(product < kTwoTo64)) return std::nullopt;
  return static_cast<std::uint64_t>(product);
}

std::optional<std::uint64_t> integer_product(std::string_view number, std::uint64_t multiplier) {
  const auto value = shared_types::parse_u64(number);
  // Dividing the maximum avoids an overflowing multiplication. For "Ti" the largest number is
  // 16777215, so "16777216Ti", exactly 2^64, is refused.
  if (!value || *value > std::numeric_limits<std::uint64_t>::max() / multiplier) return std::nullopt;
  return *value * multiplier;
}

// The number of the stored unit before clamping, or nothing when unreadable.
std::optional<std::uint64_t> read_value(const ThrottleAnnotation& annotation, std::string_view value) {
  const auto split = split_suffix(value);
  if (!split) return std::nullopt;
  // Only a decimal point selects floating point. Whole numbers stay in integers, since a double
  // cannot hold every 64-bit value; "1e3" therefore takes the integer path and is refused there.
  const auto product = split->number.find('.') != std::string_view::npos
                           ? fraction_product(split->number, split->multiplier)
                           : integer_product(split->number, split->multiplier);
  if (!product) return std::nullopt;
  // Bandwidths are written in bits and stored in bytes: "100M" is 100000000 / 8 = 12500000. The
  // division truncates, so "7" becomes 0, which the caller must handle.
  return annotation.counts ? *product : *product / kBitsPerByte;
}

// Converts a stored bound back to the unit users write, stopping at the largest value instead of
// wrapping to a small one.
std::uint64_t saturating_bits(std::uint64_t bytes) {
  return bytes > std::numeric_limits<std::uint64_t>::max() / kBitsPerByte ? std::numeric_limits<std::uint64_t>::max()
                                                                          : bytes * kBitsPerByte;
}

}  // namespace

// Defaults and bounds are in the stored unit, so 12500000 bytes/sec equals an annotation of
// "100M". The row order is relied on by parse_throttle_annotations, which reads its results by
// index.
const std::array<ThrottleAnnotation, 11> kThrottleAnnotations = {{
    {"conntrack-limit", "connections", 4096, 64, 65536, true, true},
    {"log-bandwidth", "bytes/sec", 262144, std::nullopt, std::nullopt, false, false},
    {"ingress-bandwidth", "bytes/sec", 12500000, std::nullopt, std::nullopt, false, false},
    {"egress-bandwidth", "bytes/sec", 12500000, std::nullopt, std::nullopt, false, false},
    {"ingress-packets-per-second", "packets/sec", 1500, std::nullopt, std::nullopt, true, false},
    {"egress-packets-per-second", "packets/sec", 1500, std::nullopt, std::nullopt, true, false},
    {"dns-packets-per-second", "packets/sec", 100, std::nullopt, 512, true, false},
    {"overlay-disk-bandwidth", "bytes/sec", 52428800, std::nullopt, std::nullopt, false, false},
    {"overlay-disk-iops", "operations/sec", 1500, std::nullopt, std::nullopt, true, false},
    {"rootfs-disk-bandwidth", "bytes/sec", 0, std::nullopt, std::nullopt, false, false},
    {"rootfs-disk-iops", "operations/sec", 0, std::nullopt, std::nullopt, true, false},
}};

std::string ThrottleAnnotation::key() const { return annotations::annotation_key(name); }

std::string throttle_range_text(const ThrottleAnnotation& annotation) {
  // Zero is refused when parsed, so the lowest usable value without a minimum is 1. For bandwidths
  // that is one byte, shown as 8 bits.
  std::uint64_t lower = annotation.minimum.value_or(1);
  std::optional<std::uint64_t> upper = annotation.maximum;
  std::string_view unit = annotation.unit;
  if (!annotation.counts) {
    lower = saturating_bits(lower);
    if (upper) upper = saturating_bits(*upper);
    unit = "bits/sec";
  }
  if (upper) return fmt::format("{}-{} {}", lower, *upper, unit);
  return fmt::format("{} or more {}", lower, unit);
}

platform::Result<std::uint64_t> parse_throttle_annotation(const ThrottleAnnotation& annotation,
                                                          const Annotations& annotations) {
  const std::string key = annotation.key();
  const auto found = annotations.find(key);
  // A default is returned as it stands, with no clamping and no zero check; the rootfs rows rely
  // on this to yield 0.
  if (found == annotations.end()) return annotation.default_value;
  const std::string& raw = found->second;
  const std::string_view value = shared_types::trim_white_space(raw);

  if (value == kDisabled) {
    if (annotation.required) {
      return std::unexpected(platform::Error(fmt::format(
          "{} cannot be {}; use {}", key, shared_types::quoted(kDisabled), throttle_range_text(annotation))));
    }
    log::warn(kLogTarget, "{}={}, installing no throttle for this pod", key, kDisabled);
    return 0;
  }

  const auto result = value.empty() ? std::nullopt : read_value(annotation, value);
  if (!result) {
    log::warn(kLogTarget, "invalid throttle annotation {}={}, using default {}", key, shared_types::quoted(raw),
              annotation.default_value);
    return annotation.default_value;
  }
  // Must come before the minimum check, which would otherwise raise a "0" for conntrack-limit to
  // 64. Since 0 means no limit to the consumer, it has to be asked for by the word and not reached
  // by rounding.
  if (*result == 0) {
    if (annotation.required) {
      return std::unexpected(platform::Error(
          fmt::format("{} value {} resolves to 0 {}, and this limit cannot be {}; use {}", key,
                      shared_types::quoted(raw), annotation.unit, kDisabled, throttle_range_text(annotation))));
    }
    return std::unexpected(platform::Error(fmt::format(
        "{} value {} resolves to 0 {}, which is not supported; use {} or {} to install no limit", key,
        shared_types::quoted(raw), annotation.unit, throttle_range_text(annotation), shared_types::quoted(kDisabled))));
  }
  if (annotation.minimum && *result < *annotation.minimum) {
    log::warn(kLogTarget, "{} value {} below minimum {}, clamping", key, *result, *annotation.minimum);
    return *annotation.minimum;
  }
  if (annotation.maximum && *result > *annotation.maximum) {
    log::warn(kLogTarget, "{} value {} above maximum {}, clamping", key, *result, *annotation.maximum);
    return *annotation.maximum;
  }
  return *result;
}

platform::Result<ThrottleValues> parse_throttle_annotations(const Annotations& annotations) {
  // Slot i holds the value of table row i. An error leaves at once, though warnings for earlier
  // rows have been logged by then.
  std::array<std::uint64_t, kThrottleAnnotations.size()> values{};
  for (std::size_t i = 0; i < kThrottleAnnotations.size(); ++i) {
    auto value = parse_throttle_annotation(kThrottleAnnotations[i], annotations);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = *value;
  }
  ThrottleValues parsed;
  // Within 64..65536 after clamping, so it fits.
  parsed.conntrack_limit = static_cast<std::uint32_t>(values[0]);
  parsed.log_bandwidth = values[1];
  parsed.ingress_bandwidth = values[2];
  parsed.egress_bandwidth = values[3];
  parsed.ingress_packets_per_second = values[4];
  parsed.egress_packets_per_second = values[5];
  parsed.dns_packets_per_second = values[6];
  parsed.overlay_disk_bandwidth = values[7];
  parsed.overlay_disk_iops = values[8];
  parsed.rootfs_disk_bandwidth = values[9];
  parsed.rootfs_disk_iops = values[10];
  return parsed;
}

}  // namespace kelvo::annotations
