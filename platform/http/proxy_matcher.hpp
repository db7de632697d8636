#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "platform/log/span.hpp"

namespace kelvo::platform::http {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Proxy URLs per destination scheme and the NO_PROXY list, as texts.
struct ProxySlots {
  std::string http;
  std::string https;
  std::string all;
  std::string no_proxy;
};

// Where an intercepted request goes: the proxy without user information, and
// "Basic …" when the proxy URL carried credentials.
struct Interception {
  boost::urls::url proxy;
  std::optional<std::string> basic_authorization;
};

// Decides which destinations go through a proxy. Loopback (by address or
// as localhost), link-local and the instance metadata service are never
// proxied: a proxy would receive the node's credentials and could answer in
// the service's place.
class ProxyMatcher {
 public:
  // Every slot empty: intercepts nothing.
  ProxyMatcher() = default;

  // ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each by its upper-case
  // name first. With REQUEST_METHOD set (a CGI program) HTTP_PROXY may come
  // from a request header, so it is not read.
  static ProxyMatcher from_environment(const EnvLookup& lookup, const log::Span& span);

  // A proxy text that is not a URL is dropped with a warning, written in
  // `span`: the caller's, which may be none.
  static ProxyMatcher from_slots(const ProxySlots& slots, const log::Span& span);

  std::optional<Interception> intercept(const boost::urls::url_view& destination) const;

  // One NO_PROXY entry: "*", a domain and its subdomains, or an address
  // block (IPv4 held as IPv4-mapped IPv6).
  struct NoProxyRule {
    bool everything = false;
    std::string domain;
    std::array<std::uint8_t, 16> network{};
    unsigned prefix_bits = 0;
  };

 private:
  std::optional<boost::urls::url> http_;
  std::optional<boost::urls::url> https_;
  std::optional<boost::urls::url> all_;
  std::vector<NoProxyRule> no_proxy_;
};

// `proxy_url` with `user` and `password` as its user information,
// percent-encoded so that no byte of them can move the host. A URL that has
// user information already, or no "://", is returned unchanged.
std::string proxy_url_with_credentials(std::string_view proxy_url, std::string_view user, std::string_view password);

}  // namespace kelvo::platform::http
