/*
 * Renders an error code as plain or debug text, and both forms take the errno path only when
 * is_os_error holds.
 */
#include "shim/vm/os_error.hpp"

#include <fmt/format.h>

#include "shared-types/quoted.hpp"

namespace kelvo::shim::vm {

namespace {

// On POSIX both standard categories carry errno values, so either may be shown by number.
bool is_os_error(std::error_code error) {
  return error.category() == std::system_category() || error.category() == std::generic_category();
}

}  // namespace

std::string os_error_text(std::error_code error) {
  return is_os_error(error) ? platform::os_error_text(error.value()) : error.message();
}

std::string os_error_debug(std::error_code error) {
  if (!is_os_error(error))
    return fmt::format("Custom {{ kind: Other, error: {} }}", shared_types::quoted(error.message()));
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), shared_types::quoted(error.message()));
}

}  // namespace kelvo::shim::vm
