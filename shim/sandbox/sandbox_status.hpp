#pragma once

#include "containerd/runtime/sandbox/v1/sandbox.pb.h"
#include "platform/async/asio.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// Readiness follows the guest and the VM monitor process, not the state:
// "SANDBOX_READY" while the backend holds a VM process and the guest is not
// dead. Sets `sandbox_stopped` once the guest is dead, or once a started
// sandbox has lost its VM process. The pid is the VM monitor's when its lock
// is free at once, else this shim's own.
platform::Awaitable<SandboxResult<containerd::runtime::sandbox::v1::SandboxStatusResponse>> sandbox_status(
    KelvoSandboxShim& shim, containerd::runtime::sandbox::v1::SandboxStatusRequest request);

}  // namespace kelvo::shim::sandbox
