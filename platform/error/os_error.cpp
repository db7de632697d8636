#include "platform/error/os_error.hpp"

#include <string.h>

#include <system_error>

#include <fmt/format.h>

namespace kelvo::platform {

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::generic_category().message(errno_value), errno_value);
}

std::string os_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return os_error_text(error.value());
  return error.message();
}

std::string errno_name_text(int errno_value) {
  const char* name = ::strerrorname_np(errno_value);
  return fmt::format("{}: {}", name != nullptr ? name : fmt::format("E{}", errno_value),
                     std::generic_category().message(errno_value));
}

}  // namespace kelvo::platform
