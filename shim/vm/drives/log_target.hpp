#pragma once

#include <string_view>

namespace kelvo::shim::vm::drives {

// Hot attaches of host block devices: steps of the Task service, logged under its target.
inline constexpr std::string_view kDeviceDrivesLogTarget = "kelvo_sandbox_shim::service";

}  // namespace kelvo::shim::vm::drives
