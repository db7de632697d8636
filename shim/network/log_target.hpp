#pragma once

#include <string_view>

namespace kelvo::shim::network {

// The pod network set-up and clean-up.
inline constexpr std::string_view kNetworkLogTarget = "kelvo_sandbox_shim::network";

}  // namespace kelvo::shim::network
