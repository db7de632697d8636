#include "sdk/qiz-forgix-json/detail/number.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace qiz::forgix::json::detail {
namespace {

constexpr std::uint64_t kNegIntMagnitudeLimit = std::uint64_t{1} << 63;

// Whether a decimal text that from_chars found out of range overflowed
// rather than underflowed: the power of ten of its first non-zero digit is
// positive for an overflow (above 1e308) and negative for an underflow
// (below 1e-324). No other value is out of range.
bool out_of_range_is_overflow(std::string_view text) {
  std::int64_t digits_before_point = 0;
  std::int64_t leading_zeros_after_point = 0;
  bool seen_point = false;
  bool seen_nonzero = false;
  std::size_t at = text.starts_with('-') ? 1 : 0;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    const char c = text[at];
    if (c == '.') {
      seen_point = true;
    } else if (c != '0' || seen_nonzero) {
      seen_nonzero = true;
      if (!seen_point) ++digits_before_point;
    } else if (seen_point) {
      ++leading_zeros_after_point;
    }
  }
  std::int64_t exponent = 0;
  if (at < text.size()) {
    ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    for (; at < text.size(); ++at) exponent = std::min(exponent * 10 + (text[at] - '0'), kSaturated);
    if (negative) exponent = -exponent;
  }
  const std::int64_t magnitude = digits_before_point > 0 ? digits_before_point : -leading_zeros_after_point;
  return magnitude + exponent > 0;
}

// A standard decimal conversion: the whole text or nothing, ±infinity on
// overflow and ±0 on underflow.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const bool negative = text.starts_with('-');
    if (out_of_range_is_overflow(text)) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Number> as_float(std::string_view run) {
  auto value = parse_double(run);
  if (!value) return std::nullopt;
  return Float{*value};
}

}  // namespace

std::optional<Number> parse_number(std::string_view run) {
  if (run.find_first_of(".eE") != std::string_view::npos) return as_float(run);
  if (!run.starts_with('-')) {
    if (auto value = parse_unsigned(run)) return PosInt{*value};
    return as_float(run);
  }
  auto magnitude = parse_unsigned(run.substr(1));
  if (!magnitude) return as_float(run);
  if (*magnitude < kNegIntMagnitudeLimit) return NegInt{-static_cast<std::int64_t>(*magnitude)};
  if (*magnitude == kNegIntMagnitudeLimit) return NegInt{std::numeric_limits<std::int64_t>::min()};
  return Float{-static_cast<double>(*magnitude)};
}

}  // namespace qiz::forgix::json::detail
