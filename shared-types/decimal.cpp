#include "shared-types/decimal.hpp"

namespace kelvo::shared_types {

std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

std::expected<std::int64_t, std::string_view> parse_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // parse_u64 would take a "+" after the "-".
  if (negative && text.starts_with('+')) return std::unexpected("invalid digit found in string");
  if (negative && text.empty()) return std::unexpected("invalid digit found in string");
  const auto magnitude = parse_u64(text);
  if (!magnitude) {
    if (negative && magnitude.error() == "number too large to fit in target type") {
      return std::unexpected("number too small to fit in target type");
    }
    return std::unexpected(magnitude.error());
  }
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMax + 1) return std::unexpected("number too small to fit in target type");
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::unexpected("number too large to fit in target type");
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace kelvo::shared_types
