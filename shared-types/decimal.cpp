#include "shared-types/decimal.hpp"

namespace kelvo::shared_types {

namespace {

constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

std::unexpected<platform::Error> parse_error(const char* text) { return std::unexpected(platform::Error(text)); }

// One optional "+", then digits; `out_of_range` is the text past 2^64 - 1.
platform::Result<std::uint64_t> parse_magnitude(std::string_view text, const char* out_of_range) {
  if (text.empty()) return parse_error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return parse_error("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return parse_error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return parse_error(out_of_range);
  return value;
}

}  // namespace

platform::Result<std::uint64_t> parse_u64(std::string_view text) { return parse_magnitude(text, kTooLarge); }

platform::Result<std::int64_t> parse_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // parse_magnitude would take a "+" after the "-".
  if (negative && (text.empty() || text.starts_with('+'))) return parse_error("invalid digit found in string");
  const char* out_of_range = negative ? kTooSmall : kTooLarge;
  const auto magnitude = parse_magnitude(text, out_of_range);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (*magnitude > kMax + (negative ? 1 : 0)) return parse_error(out_of_range);
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace kelvo::shared_types
