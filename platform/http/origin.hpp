#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "platform/error/error.hpp"

namespace kelvo::platform::http {

// Where a connection goes. Requests to the same origin may share a
// connection; a redirect to another one loses the Authorization header.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;

  // "host" or "host:port" when the port is not the scheme's default, as the Host header carries it.
  std::string authority() const;
  // The same, appended to `out`.
  void append_authority(std::string& out) const;

  friend auto operator<=>(const Origin&, const Origin&) = default;
};

// An absolute http or https URL split the way a request needs it.
struct Target {
  boost::urls::url url;
  Origin origin;
  std::string request_target;  // path and query, "/" when the path is empty
};

// `text` as a target: an absolute http or https URL with a host.
Result<Target> parse_target(std::string_view text);

// `url`, parsed already, as a target, with the checks of parse_target.
Result<Target> make_target(boost::urls::url url);

// `location` (absolute or relative) resolved against `base`.
Result<Target> resolve_target(const Target& base, std::string_view location);

}  // namespace kelvo::platform::http
