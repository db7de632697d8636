#pragma once

#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/process/child.hpp"

namespace kelvo::platform::process {

// Writes all of `data` to `pipe`, waiting for room as needed. A reader that
// has gone fails the write with EPIPE and never raises SIGPIPE. Cancellable.
Awaitable<Result<void>> write_all(Pipe& pipe, std::string_view data);

}  // namespace kelvo::platform::process
