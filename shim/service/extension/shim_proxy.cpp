// The shim extension service's relays to the guest: storage statistics,
// container removal and sandbox metrics.
#include <chrono>

#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "protocol/timestamp.hpp"
#include "shim/service/extension/extension_service.hpp"
#include "shim/service/extension/metrics_check.hpp"
#include "shim/service/log_target.hpp"
#include "shim/service/running_sandbox.hpp"

namespace kelvo::shim::service::extension {

namespace {

namespace log = platform::log;
using platform::ttrpc::Code;

constexpr auto kRemoveContainerCap = std::chrono::seconds(30);
// The guest's metrics are cheap to take: a caller's longer patience is not honoured.
constexpr auto kMetricsDeadline = std::chrono::seconds(5);

}  // namespace

Awaitable<ServiceResult<protocol::AgentClient>> ExtensionService::live_agent_client() {
  if (agent_dead()) co_return std::unexpected(agent_unreachable());
  co_return co_await running_agent_client(shim->state);
}

Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> ExtensionService::get_storage_stats(
    const RequestContext& context, sr::GetStorageStatsRequest request) {
  auto client = co_await live_agent_client();
  if (!client) co_return std::unexpected(client.error().to_ttrpc());
  // The client's error as it is: the CRI proxy tells a timeout from a lost guest by it.
  co_return co_await client->get_storage_stats(agent_call_timeout(context, kQueryCallCap), request);
}

Awaitable<TtrpcResult<sr::RemoveContainerResponse>> ExtensionService::remove_container(
    const RequestContext& context, sr::RemoveContainerRequest request) {
  log::info(kServiceLogTarget, "RemoveContainer: id={}", request.container_id());
  // Once the guest is gone the VM's teardown reclaims everything: nothing to do.
  if (agent_dead()) {
    log::warn(kServiceLogTarget, "RemoveContainer: agent unreachable, nothing to reclaim");
    co_return sr::RemoveContainerResponse();
  }
  auto client = co_await running_agent_client(shim->state);
  if (!client) {
    log::warn(kServiceLogTarget, "RemoveContainer: sandbox not running, nothing to reclaim");
    co_return sr::RemoveContainerResponse();
  }
  auto reply = co_await client->agent_remove_container(agent_call_timeout(context, kRemoveContainerCap), request);
  if (reply) co_return std::move(*reply);
  auto failure = agent_error_status(reply.error());
  if (agent_dead()) {
    log::warn(kServiceLogTarget, "RemoveContainer: agent became unreachable, nothing to reclaim");
    co_return sr::RemoveContainerResponse();
  }
  co_return std::unexpected(failure.to_ttrpc());
}

Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> ExtensionService::get_sandbox_metrics(
    const RequestContext&, sr::GetSandboxMetricsRequest request) {
  if (agent_dead()) co_return std::unexpected(agent_unreachable().to_ttrpc());
  if (!request.has_request()) {
    co_return std::unexpected(invalid_argument("inner request is required").to_ttrpc());
  }
  const std::string& sandbox_id = request.field_1();
  log::info(kServiceLogTarget, "GetSandboxMetrics: sandbox_id={} cgroup_path={}", sandbox_id,
            request.request().field_1());
  const auto started = clock->now();
  auto client = co_await running_agent_client(shim->state);
  if (!client) co_return std::unexpected(client.error().to_ttrpc());

  auto reply = co_await client->agent_get_sandbox_metrics(
      protocol::Context(std::chrono::nanoseconds(kMetricsDeadline).count()), request.request());
  TtrpcResult<sr::GetSandboxMetricsResponse> result;
  if (!reply) {
    result = std::unexpected(reply.error());
  } else if (auto reason = metrics_violation(*reply)) {
    result = std::unexpected(ttrpc_status_new(Code::Internal, "response validation failed: " + *reason).to_ttrpc());
  } else {
    *result->mutable_metrics() = std::move(*reply);
    *result->mutable_timestamp() = protocol::timestamp_of(clock->system_now());
  }
  log::info(kServiceLogTarget, "GetSandboxMetrics: sandbox_id={} completed in {} success={}", sandbox_id,
            platform::elapsed_text(clock->now() - started), result.has_value());
  co_return result;
}

}  // namespace kelvo::shim::service::extension
