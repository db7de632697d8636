#pragma once

#include <string>
#include <vector>

#include "platform/async/asio.hpp"

namespace kelvo::shim {

// The shim's main routine, given every process argument, program path first.
// Returns the process exit status.
platform::Awaitable<int> async_main(std::vector<std::string> args);

}  // namespace kelvo::shim
