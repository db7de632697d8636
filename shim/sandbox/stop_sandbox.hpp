#pragma once

#include <chrono>
#include <memory>

#include "platform/async/asio.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// How long the shim process outlives a stopped sandbox unless told to end sooner.
inline constexpr std::chrono::seconds kStopGracePeriod{30};

// StopSandbox: tears down the running sandbox, or what a failed start left,
// sets `sandbox_stopped` and ends the shim process kStopGracePeriod later.
// The teardown and what follows it run to their end also when the caller
// gives up. An already stopped sandbox answers success and changes nothing:
// the first stop's grace period or ShutdownSandbox still ends the process.
// One never started, with nothing left on the host, is "sandbox not running".
platform::Awaitable<SandboxResult<protocol::sandbox_api::StopSandboxResponse>> stop_sandbox(
    std::shared_ptr<KelvoSandboxShim> shim, protocol::sandbox_api::StopSandboxRequest request);

// The grace task: sets `shutdown` kStopGracePeriod from now, unless it is set first.
void arm_stop_grace_period(const std::shared_ptr<KelvoSandboxShim>& shim, const boost::asio::any_io_executor& executor);

}  // namespace kelvo::shim::sandbox
