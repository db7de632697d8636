/*
 * Wipes the header values and body of a request when it is destroyed, and looks headers up by
 * name.
 */
#include "platform/http/request.hpp"

#include <algorithm>

#include "crypto/bindings/secret.hpp"
#include "platform/http/detail/ascii_lower.hpp"

namespace kelvo::platform::http {

Request::~Request() {
  // Each copy of a request wipes its own strings, while they still own their memory.
  for (auto& header : headers) crypto::bindings::zeroize(header.value);
  if (body) crypto::bindings::zeroize(*body);
}

// Compared on every header of every request and response: no locale call per byte.
bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return detail::ascii_lower(x) == detail::ascii_lower(y); });
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  const auto found = std::ranges::find_if(headers, [&](const Header& h) { return same_header_name(h.name, name); });
  if (found == headers.end()) return std::nullopt;
  // The view points into `headers` and lasts only while that vector is unchanged. A header with an
  // empty value gives an empty view, not nullopt.
  return found->value;
}

}  // namespace kelvo::platform::http
