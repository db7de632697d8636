#pragma once

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// A new strand on the executor under `executor`, type-erased: given a
// strand, one on that strand's inner executor, never the strand itself, so
// work started from a task does not queue behind that task. On an
// io_context's own executor it fits in any_io_executor's inline storage, so
// the handlers of a task bound to it copy and track it without allocating.
asio::any_io_executor strand_on(const asio::any_io_executor& executor);

}  // namespace kelvo::platform::async
