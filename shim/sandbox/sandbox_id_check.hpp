#pragma once

#include <optional>
#include <string_view>

#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// The invalid-argument error for a request that names another sandbox than
// the one this shim serves; both ids quoted and escaped. Byte for byte.
std::optional<SandboxError> check_sandbox_id(std::string_view bound, std::string_view requested);

}  // namespace kelvo::shim::sandbox
