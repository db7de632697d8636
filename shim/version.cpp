/*
 * Builds the version line, newline included, from two constants.
 */
#include "shim/version.hpp"

#include <string>

#include <fmt/format.h>

namespace kelvo::shim {

std::string version_line() { return fmt::format("{} {}\n", kExecutableName, kShimVersion); }

}  // namespace kelvo::shim
