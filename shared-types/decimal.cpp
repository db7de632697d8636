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

}  // namespace kelvo::shared_types
