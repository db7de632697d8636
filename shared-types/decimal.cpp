#include "shared-types/decimal.hpp"

namespace kelvo::shared_types {

namespace {

std::unexpected<platform::Error> parse_error(const char* text) { return std::unexpected(platform::Error(text)); }

}  // namespace

platform::Result<std::uint64_t> parse_u64(std::string_view text) {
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
  if (overflow) return parse_error("number too large to fit in target type");
  return value;
}

platform::Result<std::int64_t> parse_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // parse_u64 would take a "+" after the "-".
  if (negative && (text.empty() || text.starts_with('+'))) return parse_error("invalid digit found in string");
  const auto magnitude = parse_u64(text);
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  const bool too_large = magnitude ? *magnitude > kMax + (negative ? 1 : 0)
                                   : magnitude.error().message() == "number too large to fit in target type";
  if (too_large) {
    return parse_error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (!magnitude) return std::unexpected(magnitude.error());
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace kelvo::shared_types
