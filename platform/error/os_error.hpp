#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace kelvo::platform {

// An operating-system error as every message shows it:
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

// An I/O library error the same way when it is an operating-system error,
// otherwise its own message ("End of file").
std::string os_error_text(const boost::system::error_code& error);

// The same with the errno's symbolic name: "EPERM: Operation not permitted".
std::string errno_name_text(int errno_value);

}  // namespace kelvo::platform
