#pragma once

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace kelvo::platform::ttrpc::detail {

// Runs a call's task on `strand` (made by strand_on) until it ends or `token`
// is cancelled, as async::spawn_on_strand does, but queues nothing on the way:
// on a free strand, from a thread of its io_context, the task runs inside this
// call up to its first wait, and a task that ends there ends here too. A
// server's reader so answers a quick call before it reads again, and the
// io_context finds no work left over when it next waits. An exception that
// escapes the task is logged.
void start_call_task(const boost::asio::any_io_executor& strand, const async::CancellationToken& token,
                     Awaitable<void> work);

}  // namespace kelvo::platform::ttrpc::detail
