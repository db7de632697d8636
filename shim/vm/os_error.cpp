#include "shim/vm/os_error.hpp"

#include <fmt/format.h>

#include "shared-types/quoted.hpp"

namespace kelvo::shim::vm {

std::string os_error_debug(std::error_code error) {
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), shared_types::quoted(error.message()));
}

}  // namespace kelvo::shim::vm
