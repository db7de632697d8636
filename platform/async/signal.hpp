#pragma once

#include <vector>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// Completes with the first of `signals` delivered to the process.
Awaitable<int> wait_for_signal(std::vector<int> signals);

}  // namespace kelvo::platform::async
