#pragma once

#include <chrono>

#include "platform/async/asio.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/sandbox/start_sandbox.hpp"

namespace kelvo::shim::sandbox {

inline constexpr std::chrono::seconds kSetSandboxPolicyTimeout{30};
inline constexpr std::chrono::seconds kSetupSandboxTimeout{60};
inline constexpr std::chrono::seconds kGetBootTimingsTimeout{5};

// The guest half of StartSandbox on `state`, which is Created and locked:
// the guest set-up request, the pod policy and the agent log relay, the
// guest's SetupSandbox, boot diagnostics, the host's placement, port
// forwarding, the OOM and VM-exit watchers, then Running. A failure of the
// request or of either mandatory agent call leaves Created with a
// failed-start record of the networking and the agent, for StopSandbox or
// the shim's end to tear down.
platform::Awaitable<SandboxResult<protocol::sandbox_api::StartSandboxResponse>> start_guest(KelvoSandboxShim& shim,
                                                                                          SandboxState& state,
                                                                                          HostStart host);

}  // namespace kelvo::shim::sandbox
