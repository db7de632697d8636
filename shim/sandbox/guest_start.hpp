#pragma once

#include "platform/async/asio.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/sandbox/start_sandbox.hpp"

namespace kelvo::shim::sandbox {

// The guest half of StartSandbox, on the Created state under the
// sandbox-state lock: the guest's set-up, the watchers and the switch to
// Running. Not available in this build: it records what the host half left
// as a failed start and fails.
platform::Awaitable<SandboxResult<protocol::sandbox_api::StartSandboxResponse>> start_guest(KelvoSandboxShim& shim,
                                                                                          Created& created,
                                                                                          HostStart host);

}  // namespace kelvo::shim::sandbox
