#pragma once

#include <string_view>

namespace kelvo::registry {

// Whether a token may be fetched from a realm on `realm_host` for a registry
// on `registry_host` (both "host" or "host:port"): the same host, or the
// default registry with its token host.
bool token_host_allowed(std::string_view registry_host, std::string_view realm_host);

}  // namespace kelvo::registry
