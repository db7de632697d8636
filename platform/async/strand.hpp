#pragma once

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// A strand on `executor`, type-erased. On an io_context's own executor it
// fits in any_io_executor's inline storage, so the handlers of a task bound
// to it copy and track it without allocating; a strand of that kind is
// returned as it is (a strand on a strand serialises no differently).
asio::any_io_executor strand_on(const asio::any_io_executor& executor);

}  // namespace kelvo::platform::async
