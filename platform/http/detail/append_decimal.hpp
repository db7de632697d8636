#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace kelvo::platform::http::detail {

// Appends `value` in decimal, as a request head writes ports and lengths:
// no format string to parse on every request.
inline void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, std::numeric_limits<std::uint64_t>::digits10 + 1> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace kelvo::platform::http::detail
