#pragma once

#include "containerd/runtime/sandbox/v1/sandbox.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// Checks the request and the pod's configuration in its options, sizes the
// VM, resolves the policy and the throttle annotations, and leaves all of it
// as the Created state. Starts nothing; a rejected pod leaves the state and
// the throttle registry as they were. The log limiter runs on `clock`.
platform::Awaitable<SandboxResult<containerd::runtime::sandbox::v1::CreateSandboxResponse>> create_sandbox(
    KelvoSandboxShim& shim, platform::async::Clock& clock,
    containerd::runtime::sandbox::v1::CreateSandboxRequest request);

}  // namespace kelvo::shim::sandbox
