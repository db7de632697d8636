/*
 * Refuses a request whose sandbox id differs from the bound one; the comparison is exact, and none
 * as the result means that the two match.
 */
#include "shim/sandbox/sandbox_id_check.hpp"

#include <fmt/format.h>

#include "shared-types/quoted.hpp"

namespace kelvo::shim::sandbox {

std::optional<SandboxError> check_sandbox_id(std::string_view bound, std::string_view requested) {
  if (bound == requested) return std::nullopt;
  return SandboxError::invalid_argument(fmt::format("sandbox_id mismatch: shim bound to {}, got {}",
                                                    shared_types::quoted(bound), shared_types::quoted(requested)));
}

}  // namespace kelvo::shim::sandbox
