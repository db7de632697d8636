#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "shared-types/host_paths.hpp"
#include "shared-types/sandbox_id.hpp"

// The VM monitor of a sandbox runs in a systemd transient scope inside the
// pod's kubepods slice, so that it is accounted and limited with the pod.
// Best effort: whatever stands in the way is logged and the VM monitor stays
// where it is. systemd is called on the blocking pool.
namespace kelvo::shim::host {

// Creates the scope "kelvo-sandbox-<sandbox id>.scope" holding `pid` in the
// slice that the last segment of `cgroup_parent` names. Result: the unit
// name, or nothing when there is no pod configuration (`cgroup_parent`
// absent), the parent does not name a kubepods slice or systemd fails.
platform::Awaitable<std::optional<std::string>> start(platform::async::BlockingPool& pool,
                                                      shared_types::HostPaths paths,
                                                      std::optional<std::string> cgroup_parent,
                                                      shared_types::SandboxId sandbox_id, std::uint32_t pid);

// Stops the scope `unit` that start created; failures are only logged.
platform::Awaitable<void> stop(platform::async::BlockingPool& pool, std::string unit);

}  // namespace kelvo::shim::host
