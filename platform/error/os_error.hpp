#pragma once

#include <string>

namespace kelvo::platform {

// An operating-system error as every message shows it:
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

// The same with the errno's symbolic name: "EPERM: Operation not permitted".
std::string errno_name_text(int errno_value);

}  // namespace kelvo::platform
