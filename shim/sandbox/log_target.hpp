#pragma once

#include <string_view>

namespace kelvo::shim::sandbox {

// Where the Sandbox service and the shim object log.
inline constexpr std::string_view kShimLogTarget = "kelvo_sandbox_shim::shim";

}  // namespace kelvo::shim::sandbox
