#pragma once

#include <string_view>

namespace kelvo::shim::state {

// Writes of the state records: steps of the shim object, logged under its target.
inline constexpr std::string_view kStateLogTarget = "kelvo_sandbox_shim::shim";

}  // namespace kelvo::shim::state
