/*
 * Answers a metrics request by following the VM monitor's pid to its cgroup and packing that
 * cgroup's usage into a containerd metric. The id is checked first, then the pid is fetched under
 * the backend lock, and the files are read on the blocking pool. Each failing step ends the call
 * with its own message.
 */
#include "shim/sandbox/sandbox_metrics.hpp"

#include <sys/types.h>

#include "platform/log/logger.hpp"
#include "protocol/timestamp.hpp"
#include "shim/host/cgroup_metrics.hpp"
#include "shim/host/cgroup_path.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_api = protocol::sandbox_api;

// The pid is copied out and the lock ends with this coroutine, so the slower cgroup steps do not
// hold up other users of the backend. None means that the backend has no process at the moment.
platform::Awaitable<std::optional<std::uint32_t>> vm_monitor_pid(KelvoSandboxShim& shim) {
  auto backend = co_await shim.vm.backend->lock();
  auto process = (*backend)->process();
  if (!process) co_return std::nullopt;
  co_return process->pid;
}

}  // namespace

platform::Awaitable<SandboxResult<sandbox_api::SandboxMetricsResponse>> sandbox_metrics(
    KelvoSandboxShim& shim, sandbox_api::SandboxMetricsRequest request) {
  if (auto mismatch = check_sandbox_id(shim.sandbox_id.full(), request.sandbox_id())) {
    co_return std::unexpected(std::move(*mismatch));
  }
  platform::log::info(kShimLogTarget, "SandboxMetrics: id={}", request.sandbox_id());
  const auto pid = co_await vm_monitor_pid(shim);
  if (!pid) co_return std::unexpected(SandboxError::plain("SandboxMetrics: VM not running"));

  auto dir = host::resolve_own_cgroup_path(static_cast<pid_t>(*pid), shim.services.paths);
  if (!dir) co_return std::unexpected(SandboxError::plain("SandboxMetrics: cgroup path: " + dir.error().to_string()));
  // Kernel files: read off the io threads.
  auto read = [dir = std::move(*dir)] { return host::read_cgroup_metrics(dir); };
  // The closure owns its copy of the directory, as it runs on another thread while this coroutine
  // is suspended.
  const auto metrics = co_await shim.services.pool->run(std::move(read));
  if (!metrics)
    co_return std::unexpected(SandboxError::plain("SandboxMetrics: read metrics: " + metrics.error().to_string()));

  sandbox_api::SandboxMetricsResponse response;
  auto& metric = *response.mutable_metrics();
  *metric.mutable_timestamp() = protocol::timestamp_of(shim.services.clock->system_now());
  metric.set_id(request.sandbox_id());
  // The payload is a protobuf Any: the type URL tells the receiver how to decode the serialized
  // bytes set next.
  metric.mutable_data()->set_type_url(std::string(kCgroupV2MetricsType));
  if (!metrics->SerializeToString(metric.mutable_data()->mutable_value())) {
    co_return std::unexpected(SandboxError::plain("SandboxMetrics: serialize: encoding failed"));
  }
  co_return response;
}

}  // namespace kelvo::shim::sandbox
