#pragma once

#include <string_view>

namespace kelvo::shim::service {

// The Task service and the steps it runs (image loads among them).
inline constexpr std::string_view kServiceLogTarget = "kelvo_sandbox_shim::service";

}  // namespace kelvo::shim::service
