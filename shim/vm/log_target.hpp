#pragma once

#include <string_view>

namespace kelvo::shim::vm {

// The VM monitor: its launch and stop.
inline constexpr std::string_view kGlowspindleLogTarget = "kelvo_sandbox_shim::vm::glowspindle";

}  // namespace kelvo::shim::vm
