#pragma once

#include <string_view>

namespace kelvo::shim::csi {

// Volume discovery and block device look-ups.
inline constexpr std::string_view kCsiLogTarget = "kelvo_sandbox_shim::csi";

}  // namespace kelvo::shim::csi
