#pragma once

#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::platform::async {

// "SIGTERM handler": the context of a failure to install the handler of `signal`.
std::string signal_handler_context(int signal);

// Installs handlers for `signals` and completes with the first of them
// delivered to the process, or with the error of the first handler that could
// not be installed.
Awaitable<Result<int>> wait_for_signal(std::vector<int> signals);

}  // namespace kelvo::platform::async
