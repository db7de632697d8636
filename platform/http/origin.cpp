/*
 * Turns URL text, an already parsed URL or a redirect location into a Target, and writes an Origin
 * back as Host header text. The public entry points differ in how they obtain a boost URL, then
 * hand it to target_of, which checks scheme, host and port and builds the lower-case Origin and
 * the request target. Origins compare field by field, so this normalising is what makes two
 * spellings of one destination equal. Failures come back as an Error value.
 */
#include "platform/http/origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/http/detail/append_decimal.hpp"
#include "platform/http/detail/ascii_lower.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::platform::http {

namespace {

namespace urls = boost::urls;

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Taken by reference and built in place in the result: a URL is some 200
// bytes that each move copies and clears again.
Result<Target> target_of(urls::url&& url) {
  // The URL as errors show it, quoted only when one is made.
  const auto shown = [&url] { return shared_types::quoted(url.buffer()); };
  std::string scheme = detail::ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(Error(fmt::format("unsupported scheme {}", url.scheme())));
  }
  std::string host = detail::ascii_lower(url.encoded_host_address());
  if (host.empty()) return std::unexpected(Error(fmt::format("URL {} has no host", shown())));
  // The host is kept in its encoded form, so an escaped letter would make an Origin that differs
  // from the same host written plainly.
  if (host.find('%') != std::string::npos) {
    return std::unexpected(Error(fmt::format("URL {} has a percent-encoded host", shown())));
  }
  std::uint16_t port = default_port(scheme);
  if (url.has_port()) {
    const std::string_view digits = url.port();
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() || port == 0) {
      return std::unexpected(Error(fmt::format("URL {} has an invalid port", shown())));
    }
  }
  std::string request_target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) request_target += "?" + std::string(url.encoded_query());
  // Only a resolved redirect can still have a fragment here: parse_absolute_uri and make_target
  // refuse one earlier.
  url.remove_fragment();
  return Result<Target>(std::in_place, std::move(url), Origin{std::move(scheme), std::move(host), port},
                        std::move(request_target));
}

}  // namespace

void Origin::append_authority(std::string& out) const {
  // The host is stored without brackets, so a colon in it marks IPv6: "::1" with https gives
  // "[::1]" on port 443 and "[::1]:8443" on port 8443.
  const bool bracketed = host.find(':') != std::string::npos;
  if (bracketed) out += '[';
  out += host;
  if (bracketed) out += ']';
  if (port == default_port(scheme)) return;
  out += ':';
  detail::append_decimal(out, port);
}

std::string Origin::authority() const {
  std::string out;
  append_authority(out);
  return out;
}

Result<Target> parse_target(std::string_view text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return std::unexpected(
        Error(fmt::format("invalid URL {}: {}", shared_types::quoted(text), parsed.error().message())));
  }
  // The parse result is only a view into `text`; the copy lets the Target outlive it.
  return target_of(urls::url(*parsed));
}

Result<Target> make_target(boost::urls::url url) {
  // The text form refuses a fragment as no part of an absolute URL.
  if (url.has_fragment()) {
    return std::unexpected(Error(fmt::format("invalid URL {}: it has a fragment", shared_types::quoted(url.buffer()))));
  }
  return target_of(std::move(url));
}

Result<Target> resolve_target(const Target& base, std::string_view location) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) {
    return std::unexpected(Error(
        fmt::format("invalid redirect location {}: {}", shared_types::quoted(location), reference.error().message())));
  }
  urls::url resolved;
  if (auto done = urls::resolve(base.url, *reference, resolved); !done) {
    return std::unexpected(Error(fmt::format("cannot resolve redirect location {}: {}", shared_types::quoted(location),
                                             done.error().message())));
  }
  // The checks run on the resolved URL, so a redirect to another scheme such as ftp fails here.
  return target_of(std::move(resolved));
}

}  // namespace kelvo::platform::http
