#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kelvo::platform::http::detail {

// One byte folded to ASCII lower case, without the locale std::tolower asks.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Schemes and host names compare without ASCII case.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

}  // namespace kelvo::platform::http::detail
