#pragma once

#include "platform/async/asio.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

inline constexpr std::string_view kCgroupV2MetricsType = "io.containerd.cgroups.v2.Metrics";

// SandboxMetrics: the VM monitor's cgroup v2 usage, read on the host. Takes
// the `vm` lock only to read the monitor's pid.
platform::Awaitable<SandboxResult<protocol::sandbox_api::SandboxMetricsResponse>> sandbox_metrics(
    KelvoSandboxShim& shim, protocol::sandbox_api::SandboxMetricsRequest request);

}  // namespace kelvo::shim::sandbox
