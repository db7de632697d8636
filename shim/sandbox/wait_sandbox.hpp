#pragma once

#include <cstdint>

#include "platform/async/asio.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// The exit status of a sandbox whose guest died outside a stop, when nothing tells more.
inline constexpr std::uint32_t kGuestDeadExitStatus = 255;

// WaitSandbox: answers once the sandbox has stopped: 0 with the time of the
// stop after a StopSandbox, kGuestDeadExitStatus with the time of death once
// the guest died outside a stop; "WaitSandbox: caller deadline exceeded" when
// the call's own timeout passes first. Holds no lock while it waits.
platform::Awaitable<SandboxResult<protocol::sandbox_api::WaitSandboxResponse>> wait_sandbox(
    KelvoSandboxShim& shim, const platform::ttrpc::RequestContext& context,
    protocol::sandbox_api::WaitSandboxRequest request);

}  // namespace kelvo::shim::sandbox
