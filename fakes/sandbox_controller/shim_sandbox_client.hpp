#pragma once

#include <string_view>

#include "platform/async/asio.hpp"
#include "protocol/sandbox_ttrpc.hpp"

namespace kelvo::fakes::sandbox_controller {

// The Sandbox service of the shim serving at `address` ("unix:///path" or a
// path), reached directly, for what containerd cannot send: malformed ids,
// concurrent calls, deadlines.
platform::Awaitable<protocol::TtrpcResult<protocol::SandboxClient>> connect_shim_sandbox(
    const boost::asio::any_io_executor& executor, std::string_view address);

}  // namespace kelvo::fakes::sandbox_controller
