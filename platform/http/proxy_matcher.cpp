/*
 * Decides whether a request to a destination URL goes through a proxy, through which one, and with
 * what Basic credentials. Setup runs once: the environment is reduced to ProxySlots, whose texts
 * become proxy URLs and a list of NO_PROXY rules. After that intercept only reads this state,
 * ruling out local destinations first, then NO_PROXY matches, and choosing a slot by scheme last.
 * Addresses of both families are compared in IPv6 form, so rules and destinations must both pass
 * through address_of.
 */
#include "platform/http/proxy_matcher.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/http/detail/ascii_lower.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::platform::http {

namespace {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

constexpr std::string_view kLogTarget = "platform::http::proxy";

// The instance metadata service's IPv6 address; its IPv4 one is link-local.
constexpr std::string_view kMetadataServiceIpv6 = "fd00:169:254::254";

std::string_view trimmed(std::string_view text) {
  // Text of nothing but spaces and tabs gives an empty view, which the callers treat as no setting
  // or no rule.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// An address in IPv6 form: IPv4 becomes IPv4-mapped, so one prefix
// comparison serves both families.
std::optional<ip::address_v6> address_of(std::string_view text) {
  // NO_PROXY entries may write IPv6 in brackets, which make_address does not accept.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const ip::address address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4());
  return address.to_v6();
}

bool never_proxied(const ip::address_v6& address) {
  if (address.is_v4_mapped()) {
    const auto v4 = ip::make_address_v4(ip::v4_mapped, address).to_bytes();
    return v4[0] == 127 || (v4[0] == 169 && v4[1] == 254);
  }
  return address.is_loopback() || address.is_link_local() || address == ip::make_address_v6(kMetadataServiceIpv6);
}

// "localhost" and the names under it always mean this machine (RFC 6761,
// section 6.3), however a resolver is set up: never through a proxy either.
bool loopback_name(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost");
}

bool in_network(const ip::address_v6& address, const ProxyMatcher::NoProxyRule& rule) {
  const auto bytes = address.to_bytes();
  // Compares from the highest bit of each byte down: bit 10 is byte 1 with mask 0x20. Zero prefix
  // bits match every address, and prefix_bits must not exceed 128, the size of the arrays.
  for (unsigned bit = 0; bit < rule.prefix_bits; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if ((bytes[bit / 8] & mask) != (rule.network[bit / 8] & mask)) return false;
  }
  return true;
}

bool domain_text(std::string_view text) {
  // The parameter is unsigned char because isalnum is undefined for negative values, which bytes
  // above 127 can be as plain char.
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
}

// One NO_PROXY entry; a malformed one matches nothing.
std::optional<ProxyMatcher::NoProxyRule> no_proxy_rule(std::string_view entry) {
  ProxyMatcher::NoProxyRule rule;
  if (entry == "*") {
    rule.everything = true;
    return rule;
  }
  const auto slash = entry.find('/');
  const bool is_block = slash != std::string_view::npos;
  // Without a slash this takes the whole entry, and the address then matches with its full length
  // as prefix.
  if (const auto address = address_of(entry.substr(0, slash))) {
    const unsigned full = address->is_v4_mapped() ? 32 : 128;
    unsigned bits = full;
    if (is_block) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      // The prefix is checked against the entry's own family, so /33 on an IPv4 address drops the
      // entry rather than matching a wider block.
      if (digits.empty() || parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() || bits > full) {
        return std::nullopt;
      }
    }
    rule.network = address->to_bytes();
    rule.prefix_bits = bits + (128 - full);
    return rule;
  }
  // A slash after something that is no address cannot be part of a domain.
  if (is_block) return std::nullopt;
  // "*.example.com", ".example.com" and "example.com." all become "example.com", so each of them
  // also matches the bare domain.
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  if (entry.starts_with(".")) entry.remove_prefix(1);
  if (entry.ends_with(".")) entry.remove_suffix(1);
  if (!domain_text(entry)) return std::nullopt;
  rule.domain = detail::ascii_lower(entry);
  return rule;
}

std::vector<ProxyMatcher::NoProxyRule> no_proxy_rules(std::string_view text) {
  std::vector<ProxyMatcher::NoProxyRule> rules;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (auto rule = no_proxy_rule(trimmed(text.substr(0, comma)))) rules.push_back(std::move(*rule));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return rules;
}

bool matches(const std::vector<ProxyMatcher::NoProxyRule>& rules, const std::string& host,
             const std::optional<ip::address_v6>& address) {
  return std::ranges::any_of(rules, [&](const ProxyMatcher::NoProxyRule& rule) {
    if (rule.everything) return true;
    if (!rule.domain.empty()) {
      // The character before the suffix must be a dot: "api.example.com" matches "example.com"
      // with the dot at 15 - 11 - 1 = 3, "badexample.com" does not. The size test keeps that index
      // from wrapping below zero.
      return host == rule.domain || (host.size() > rule.domain.size() && host.ends_with(rule.domain) &&
                                     host[host.size() - rule.domain.size() - 1] == '.');
    }
    // A host given by name has no address and is not resolved here, so address blocks match only
    // literal addresses.
    return address && in_network(*address, rule);
  });
}

// A proxy slot's text as a URL; "host:port" means an http proxy. Anything
// else is dropped, and the warning leaves the text out: it may hold a password.
std::optional<urls::url> proxy_url(std::string_view text, std::string_view slot, const log::Span& span) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  // Without this prefix "proxy:3128" would be read as a URL with the scheme "proxy".
  const std::string absolute =
      text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = urls::parse_absolute_uri(absolute);
  if (!parsed || parsed->encoded_host_address().empty()) {
    log::log_in(span, log::Level::Warn, kLogTarget, {}, "ignoring the {} proxy setting: it is not a URL", slot);
    return std::nullopt;
  }
  // `parsed` points into the local `absolute`, so the result must be an owning copy.
  return urls::url(*parsed);
}

std::optional<std::string> first_set(const EnvLookup& lookup, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    // An empty variable counts as unset, so the next name is still tried.
    if (auto value = lookup(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

ProxyMatcher ProxyMatcher::from_environment(const EnvLookup& lookup, const log::Span& span) {
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  // CGI turns request headers into upper-case HTTP_ variables, so the lower-case name is still
  // read.
  auto http = cgi ? first_set(lookup, {"http_proxy"}) : first_set(lookup, {"HTTP_PROXY", "http_proxy"});
  return from_slots(
      ProxySlots{
          .http = http.value_or(""),
          .https = first_set(lookup, {"HTTPS_PROXY", "https_proxy"}).value_or(""),
          .all = first_set(lookup, {"ALL_PROXY", "all_proxy"}).value_or(""),
          .no_proxy = first_set(lookup, {"NO_PROXY", "no_proxy"}).value_or(""),
      },
      span);
}

ProxyMatcher ProxyMatcher::from_slots(const ProxySlots& slots, const log::Span& span) {
  ProxyMatcher matcher;
  // Each slot is parsed on its own: one that is dropped stays empty, and intercept then falls back
  // to the all-schemes slot for it.
  matcher.http_ = proxy_url(slots.http, "HTTP", span);
  matcher.https_ = proxy_url(slots.https, "HTTPS", span);
  matcher.all_ = proxy_url(slots.all, "all-schemes", span);
  matcher.no_proxy_ = no_proxy_rules(slots.no_proxy);
  return matcher;
}

std::optional<Interception> ProxyMatcher::intercept(const urls::url_view& destination) const {
  // Nothing to go through, as when the environment names no proxy: the
  // destination need not be read at all.
  if (!http_ && !https_ && !all_) return std::nullopt;
  const std::string host = detail::ascii_lower(destination.encoded_host_address());
  const auto address = address_of(host);
  // This comes before the NO_PROXY rules and the slots, so no setting can send a local destination
  // through a proxy.
  if (address ? never_proxied(*address) : loopback_name(host)) return std::nullopt;
  if (matches(no_proxy_, host, address)) return std::nullopt;

  const std::string scheme = detail::ascii_lower(destination.scheme());
  // The slot of the scheme wins over the all-schemes one; a scheme other than http and https has
  // only the latter.
  const auto& slot = scheme == "http" ? (http_ ? http_ : all_) : scheme == "https" ? (https_ ? https_ : all_) : all_;
  if (!slot) return std::nullopt;

  // Works on a copy of the slot, so removing the credentials below leaves the matcher's own URL
  // intact for later calls.
  Interception interception{*slot, std::nullopt};
  if (interception.proxy.has_userinfo()) {
    // user() and password() are percent-decoded, so "p%40ss" is encoded as "p@ss". A URL with a
    // user alone gives "user:" with an empty password.
    const std::string credentials = interception.proxy.user() + ":" + interception.proxy.password();
    interception.basic_authorization = "Basic " + shared_types::encode_base64(credentials);
    interception.proxy.remove_userinfo();
  }
  return interception;
}

std::string proxy_url_with_credentials(std::string_view proxy_url, std::string_view user, std::string_view password) {
  const auto separator = proxy_url.find("://");
  if (separator == std::string_view::npos) return std::string(proxy_url);
  const std::string_view rest = proxy_url.substr(separator + 3);
  if (rest.find('@') != std::string_view::npos) return std::string(proxy_url);
  return std::string(proxy_url.substr(0, separator + 3)) + urls::encode(user, urls::unreserved_chars) + ":" +
         urls::encode(password, urls::unreserved_chars) + "@" + std::string(rest);
}

}  // namespace kelvo::platform::http
