#pragma once

#include <string_view>

namespace qiz::forgix::types {

// Stops the program with `message` on standard error: a broken invariant of
// the SDK's own stores, never a condition that input can cause.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qiz::forgix::types
