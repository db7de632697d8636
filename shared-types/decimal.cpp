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

}  // namespace kelvo::shared_types
