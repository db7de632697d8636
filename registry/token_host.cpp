#include "registry/token_host.hpp"

#include <boost/beast/core/string.hpp>

#include "registry/client_settings.hpp"

namespace kelvo::registry {

bool token_host_allowed(std::string_view registry_host, std::string_view realm_host) {
  using boost::beast::iequals;  // ASCII letter case only, as host names compare
  if (iequals(registry_host, realm_host)) return true;
  return iequals(registry_host, kDefaultRegistryApiHost) && iequals(realm_host, kDefaultRegistryTokenHost);
}

}  // namespace kelvo::registry
