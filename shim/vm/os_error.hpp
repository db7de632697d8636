#pragma once

#include <string>
#include <system_error>

#include "platform/error/os_error.hpp"

namespace kelvo::shim::vm {

// An operating-system error (an errno value) as the VM layer's messages show
// it: "No such file or directory (os error 2)"; an error of another category
// (a blocking job that failed) by its message alone.
std::string os_error_text(std::error_code error);

// Its debug form: Os { code: 2, message: "No such file or directory" }, or
// Custom { kind: Other, error: "background task failed" }.
std::string os_error_debug(std::error_code error);

}  // namespace kelvo::shim::vm
