#include "platform/tls/x509/identity.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <arpa/inet.h>

namespace kelvo::platform::tls::x509 {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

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
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

bool matches_dns_pattern(std::string_view pattern_text, std::string_view name) {
  std::string pattern = lower(pattern_text);
  if (!pattern.starts_with("*.")) {
    return pattern == name;
  }
  std::string_view rest = std::string_view(pattern).substr(2);
  std::size_t dot = name.find('.');
  // "*.com" names a whole top-level domain; no wildcard reaches that far.
  if (rest.find('.') == std::string_view::npos || dot == std::string_view::npos || dot == 0) {
    return false;
  }
  return name.substr(dot + 1) == rest;
}

// RFC 5280: a name is within a DNS subtree when labels added on the left of
// the base give the name; a base starting with "." admits only such names.
// Both are in lower case.
bool within_dns_subtree(std::string_view name, std::string_view base) {
  if (base.empty()) {
    return true;
  }
  if (base.starts_with('.')) {
    return name.ends_with(base) && name.size() > base.size();
  }
  return name == base ||
         (name.size() > base.size() && name.ends_with(base) && name[name.size() - base.size() - 1] == '.');
}

// A wildcard name stands for every name one label below its rest, so it is
// excluded as soon as any of those could be.
bool touches_excluded_dns(std::string_view name, std::string_view base) {
  if (within_dns_subtree(name, base)) {
    return true;
  }
  return name.starts_with("*.") && !base.empty() && within_dns_subtree(base, name.substr(2));
}

bool within_ip_subtree(const std::vector<std::uint8_t>& address, const IpSubtree& subtree) {
  if (address.size() != subtree.address.size()) {
    return false;
  }
  for (std::size_t i = 0; i < address.size(); ++i) {
    if ((address[i] & subtree.mask[i]) != (subtree.address[i] & subtree.mask[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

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
  return ServerName{lower(text), {}};
}

bool matches_server_name(const Certificate& certificate, const ServerName& name) {
  if (!name.ip.empty()) {
    return std::ranges::find(certificate.ip_addresses, name.ip) != certificate.ip_addresses.end();
  }
  return std::ranges::any_of(certificate.dns_names,
                             [&](const std::string& pattern) { return matches_dns_pattern(pattern, name.dns); });
}

bool within_name_constraints(const NameConstraints& constraints, const Certificate& certificate,
                             std::size_t& comparisons_left) {
  const NameSubtrees& permitted = constraints.permitted;
  const NameSubtrees& excluded = constraints.excluded;
  std::size_t comparisons = certificate.dns_names.size() * (permitted.dns.size() + excluded.dns.size()) +
                            certificate.ip_addresses.size() * (permitted.ip.size() + excluded.ip.size());
  if (comparisons > comparisons_left) {
    return false;
  }
  comparisons_left -= comparisons;
  for (const std::string& written : certificate.dns_names) {
    std::string name = lower(written);
    if (!permitted.dns.empty() &&
        std::ranges::none_of(permitted.dns, [&](const std::string& base) { return within_dns_subtree(name, base); })) {
      return false;
    }
    if (std::ranges::any_of(excluded.dns, [&](const std::string& base) { return touches_excluded_dns(name, base); })) {
      return false;
    }
  }
  for (const auto& address : certificate.ip_addresses) {
    if (!permitted.ip.empty() &&
        std::ranges::none_of(permitted.ip, [&](const IpSubtree& tree) { return within_ip_subtree(address, tree); })) {
      return false;
    }
    if (std::ranges::any_of(excluded.ip, [&](const IpSubtree& tree) { return within_ip_subtree(address, tree); })) {
      return false;
    }
  }
  return true;
}

}  // namespace kelvo::platform::tls::x509
