/*
 * Joins a status number to its reason phrase from Beast's table, or to a placeholder when the
 * table has none or the code is excluded here.
 */
#include "platform/http/status_text.hpp"

#include <algorithm>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace kelvo::platform::http {

std::string status_text(unsigned status) {
  // Beast's table also holds a few unregistered, server-specific codes.
  constexpr unsigned kUnregistered[] = {444, 499, 599};
  const std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // So 404 gives "404 Not Found", while 499 gives the placeholder.
  if (reason == "<unknown-status>" || std::ranges::find(kUnregistered, status) != std::end(kUnregistered)) {
    return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace kelvo::platform::http
