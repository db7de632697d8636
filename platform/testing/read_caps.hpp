#pragma once

#include <cstddef>

// Caps for what tests and stand-ins read: far more than anything here
// produces, so that only a runaway is cut off.
namespace kelvo::platform::testing {

// Each stream of a command run to the end.
inline constexpr std::size_t kCommandOutputMaxBytes = 64 * 1024 * 1024;

// A file read whole.
inline constexpr std::size_t kFileMaxBytes = 64 * 1024 * 1024;

}  // namespace kelvo::platform::testing
