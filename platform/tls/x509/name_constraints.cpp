#include "platform/tls/x509/name_constraints.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/tls/x509/identity.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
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

// For rfc822Name and URI constraints: a base "example.com" admits that host
// only, ".example.com" any host below it; hosts compare without case.
bool within_host_subtree(std::string_view host, std::string_view base) {
  if (base.starts_with('.')) {
    return host.size() > base.size() && equals_ignoring_case(host.substr(host.size() - base.size()), base);
  }
  return equals_ignoring_case(host, base);
}

// A base holding "@" names one mailbox, whose local part compares exactly
// (RFC 5280 section 7.5). Unset when the address is no mailbox.
std::optional<bool> within_email_subtree(std::string_view address, std::string_view base) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return std::nullopt;
  }
  if (base.empty()) {
    return true;
  }
  std::string_view host = address.substr(at + 1);
  if (std::size_t base_at = base.rfind('@'); base_at != std::string_view::npos) {
    return address.substr(0, at) == base.substr(0, base_at) && equals_ignoring_case(host, base.substr(base_at + 1));
  }
  return within_host_subtree(host, base);
}

// The host of "scheme://[userinfo@]host[:port]...", unset for URIs without
// one and for IP literals, which no host-name constraint can admit.
std::optional<std::string_view> uri_host(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !uri.substr(colon + 1).starts_with("//")) {
    return std::nullopt;
  }
  std::string_view authority = uri.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty() || host.starts_with('[')) {
    return std::nullopt;
  }
  return host;
}

std::optional<bool> within_uri_subtree(std::string_view uri, std::string_view base) {
  std::optional<std::string_view> host = uri_host(uri);
  if (!host) {
    return std::nullopt;
  }
  return base.empty() || within_host_subtree(*host, base);
}

template <typename Name, typename Base, typename Permits, typename Excludes>
bool allowed(const Name& name, const std::vector<Base>& permitted, const std::vector<Base>& excluded, Permits permits,
             Excludes excludes) {
  if (!permitted.empty() && std::ranges::none_of(permitted, [&](const Base& base) { return permits(name, base); })) {
    return false;
  }
  return std::ranges::none_of(excluded, [&](const Base& base) { return excludes(name, base); });
}

// A name that cannot be read is neither permitted nor clear of an exclusion.
template <auto within>
bool readable_allowed(const std::string& name, const std::vector<std::string>& permitted,
                      const std::vector<std::string>& excluded) {
  return allowed(
      name, permitted, excluded,
      [](const std::string& text, const std::string& base) { return within(text, base).value_or(false); },
      [](const std::string& text, const std::string& base) { return within(text, base).value_or(true); });
}

bool directory_allowed(const DistinguishedName& name, const NameConstraints& constraints) {
  return allowed(name, constraints.permitted.directory, constraints.excluded.directory, within_directory_subtree,
                 within_directory_subtree);
}

}  // namespace

bool within_name_constraints(const NameConstraints& constraints, const Certificate& certificate,
                             std::size_t& comparisons_left) {
  const NameSubtrees& permitted = constraints.permitted;
  const NameSubtrees& excluded = constraints.excluded;
  // RFC 5280 binds a non-empty subject as a directoryName; its emailAddress
  // attributes are held to rfc822Name subtrees even beside a subjectAltName.
  std::size_t directory_names = certificate.directory_names.size() + (certificate.subject_name.empty() ? 0 : 1);
  std::size_t email_addresses = certificate.email_addresses.size() + certificate.subject_email_addresses.size();
  std::size_t comparisons = certificate.dns_names.size() * (permitted.dns.size() + excluded.dns.size()) +
                            certificate.ip_addresses.size() * (permitted.ip.size() + excluded.ip.size()) +
                            directory_names * (permitted.directory.size() + excluded.directory.size()) +
                            email_addresses * (permitted.email.size() + excluded.email.size()) +
                            certificate.uris.size() * (permitted.uri.size() + excluded.uri.size());
  if (comparisons > comparisons_left) {
    return false;
  }
  comparisons_left -= comparisons;
  for (const std::string& written : certificate.dns_names) {
    if (!allowed(ascii_lower(written), permitted.dns, excluded.dns, within_dns_subtree, touches_excluded_dns)) {
      return false;
    }
  }
  for (const auto& address : certificate.ip_addresses) {
    if (!allowed(address, permitted.ip, excluded.ip, within_ip_subtree, within_ip_subtree)) {
      return false;
    }
  }
  if (!certificate.subject_name.empty() && !directory_allowed(certificate.subject_name, constraints)) {
    return false;
  }
  auto email_allowed = [&](const std::string& address) {
    return readable_allowed<within_email_subtree>(address, permitted.email, excluded.email);
  };
  return std::ranges::all_of(certificate.directory_names,
                             [&](const DistinguishedName& name) { return directory_allowed(name, constraints); }) &&
         std::ranges::all_of(certificate.email_addresses, email_allowed) &&
         std::ranges::all_of(certificate.subject_email_addresses, email_allowed) &&
         std::ranges::all_of(certificate.uris, [&](const std::string& uri) {
           return readable_allowed<within_uri_subtree>(uri, permitted.uri, excluded.uri);
         });
}

}  // namespace kelvo::platform::tls::x509
