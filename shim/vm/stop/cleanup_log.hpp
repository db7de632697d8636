#pragma once

#include <string_view>

namespace kelvo::shim::vm::glowspindle {

// The log target of the jail clean-up, shared with the delete action.
inline constexpr std::string_view kCleanupLogTarget = "kelvo_sandbox_shim::sandbox_cleanup";

}  // namespace kelvo::shim::vm::glowspindle
