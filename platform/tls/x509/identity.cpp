/*
 * Turns the name a client asked for into a ServerName and matches it against a certificate's
 * subjectAltName entries. parse_server_name fills exactly one of the two fields, and
 * matches_server_name picks the kind of comparison by whether `ip` is empty.
 */
#include "platform/tls/x509/identity.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <arpa/inet.h>

namespace kelvo::platform::tls::x509 {
namespace {

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      // `label` counts the characters since the last dot, so each label has 1 to 63 of them.
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

bool matches_dns_pattern(std::string_view pattern_text, std::string_view name) {
  std::string pattern = ascii_lower(pattern_text);
  if (!pattern.starts_with("*.")) {
    return pattern == name;
  }
  std::string_view rest = std::string_view(pattern).substr(2);
  std::size_t dot = name.find('.');
  // "*.com" names a whole top-level domain; no wildcard reaches that far.
  if (rest.find('.') == std::string_view::npos || dot == std::string_view::npos || dot == 0) {
    return false;
  }
  // With "*.example.com", "a.example.com" leaves "example.com" after its first dot and matches,
  // while "a.b.example.com" leaves "b.example.com" and does not.
  return name.substr(dot + 1) == rest;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

std::optional<ServerName> parse_server_name(std::string_view text) {
  std::string copy(text);
  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET, copy.c_str(), address.data()) == 1) {
    return ServerName{{}, {address.begin(), address.begin() + 4}};
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.data()) == 1) {
    return ServerName{{}, {address.begin(), address.end()}};
  }
  if (text.ends_with('.')) {
    text.remove_suffix(1);
  }
  if (!valid_dns_name(text)) {
    return std::nullopt;
  }
  return ServerName{ascii_lower(text), {}};
}

bool matches_server_name(const Certificate& certificate, const ServerName& name) {
  if (!name.ip.empty()) {
    return std::ranges::find(certificate.ip_addresses, name.ip) != certificate.ip_addresses.end();
  }
  return std::ranges::any_of(certificate.dns_names,
                             [&](const std::string& pattern) { return matches_dns_pattern(pattern, name.dns); });
}

}  // namespace kelvo::platform::tls::x509
