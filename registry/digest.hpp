#pragma once

#include <expected>
#include <string_view>

#include "registry/registry_error.hpp"

namespace kelvo::registry {

// The algorithm of a blob or manifest digest, "sha256" or "sha512", once the
// text is that algorithm, ":" and its length of lower-case hex; otherwise Parse.
std::expected<std::string_view, RegistryError> parse_digest(std::string_view digest);

}  // namespace kelvo::registry
