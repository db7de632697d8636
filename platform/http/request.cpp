#include "platform/http/request.hpp"

#include <algorithm>
#include <cctype>

namespace kelvo::platform::http {

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  const auto found = std::ranges::find_if(headers, [&](const Header& h) { return same_header_name(h.name, name); });
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

}  // namespace kelvo::platform::http
