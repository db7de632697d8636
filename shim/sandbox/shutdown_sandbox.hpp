#pragma once

#include <memory>

#include "platform/async/asio.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// ShutdownSandbox: sets `shutdown` (the exit request) and answers at once.
SandboxResult<protocol::sandbox_api::ShutdownSandboxResponse> shutdown_sandbox(
    KelvoSandboxShim& shim, const protocol::sandbox_api::ShutdownSandboxRequest& request);

// The sandbox's part of the shim's end, once its server has stopped: takes the
// running record, or what a failed start left, out of the state and tears it
// down; in every other state the teardown runs without network and agent.
platform::Awaitable<void> teardown_at_exit(std::shared_ptr<KelvoSandboxShim> shim);

}  // namespace kelvo::shim::sandbox
