#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/async/asio.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shim/sandbox/host_networking.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_state.hpp"

namespace kelvo::shim::sandbox {

inline constexpr std::chrono::seconds kAgentShutdownTimeout{30};
inline constexpr std::chrono::seconds kDeadGuestShutdownTimeout{2};

// Dismantles the sandbox on the host, in order: the agent's Shutdown (with
// `task`), the VM stop, the VMM scope stop, the network clean-up (with
// `network`, the pod interface eth0 included, releasing its connection
// limits after it), the runtime state
// directory. Every failure is a warning and the next step runs. Runs as a
// task of its own: a caller that stops waiting never leaves it half done.
// Never takes the sandbox-state lock. Result: what is left to undo when the
// VM stop or the network clean-up failed (the state directory then stays for
// `delete`), nothing when the sandbox is gone from the host.
platform::Awaitable<std::optional<FailedStart>> teardown(std::shared_ptr<KelvoSandboxShim> shim,
                                                         std::optional<HostNetwork> network,
                                                         std::optional<protocol::TaskClient> task);

// The same for what a failed start left, or what a running record holds.
platform::Awaitable<std::optional<FailedStart>> teardown(std::shared_ptr<KelvoSandboxShim> shim, FailedStart left);

// The teardowns while the shim serves on (a failed start, a stop's grace
// period): the CRI proxy must still find the shim by the "address" file,
// which is put back after the state directory's removal. The undo of a
// failed start keeps the pod interface: the next start sets up on it again.
platform::Awaitable<std::optional<FailedStart>> teardown_while_serving(std::shared_ptr<KelvoSandboxShim> shim,
                                                                       std::optional<HostNetwork> network,
                                                                       std::optional<protocol::TaskClient> task,
                                                                       network::PodInterface pod_interface);
platform::Awaitable<std::optional<FailedStart>> teardown_while_serving(std::shared_ptr<KelvoSandboxShim> shim,
                                                                       FailedStart left,
                                                                       network::PodInterface pod_interface);

}  // namespace kelvo::shim::sandbox
