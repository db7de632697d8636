#include "platform/error/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace kelvo::platform {

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::generic_category().message(errno_value), errno_value);
}

}  // namespace kelvo::platform
