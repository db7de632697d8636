#pragma once

#include <string_view>

namespace kelvo::shim::sandbox {

// What a caller that needs a running sandbox is told otherwise.
inline constexpr std::string_view kSandboxNotRunning = "sandbox not running";
inline constexpr std::string_view kSandboxStopped = "sandbox stopped";

}  // namespace kelvo::shim::sandbox
