#include "registry/token_host.hpp"

#include <algorithm>

#include "registry/client_settings.hpp"

namespace kelvo::registry {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

bool token_host_allowed(std::string_view registry_host, std::string_view realm_host) {
  if (equal_ignoring_ascii_case(registry_host, realm_host)) return true;
  return equal_ignoring_ascii_case(registry_host, kDefaultRegistryApiHost) &&
         equal_ignoring_ascii_case(realm_host, kDefaultRegistryTokenHost);
}

}  // namespace kelvo::registry
