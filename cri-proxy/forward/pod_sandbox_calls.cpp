#include "cri-proxy/forward/forward_call.hpp"
#include "cri-proxy/forward/handlers.hpp"
#include "cri-proxy/runtime_handlers.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::forward {

namespace cri = runtime::v1;
using platform::Awaitable;

namespace {

// RunPodSandbox's forward: the call log at info, whose ok line names the new sandbox.
Awaitable<Outcome> forward_run(ProxyState& state, const Call& call, ::grpc::ByteBuffer request) {
  const CallLog log(call.method.log_name, [&] { return request_text(call.method, request); }, state.clock,
                    CallLogLevel::Info);
  Outcome outcome = co_await forward(state, call, request);
  if (!outcome) {
    log.result(outcome);
    co_return outcome;
  }
  log.ok("sandbox_id=" + decode<cri::RunPodSandboxResponse>(outcome->message).pod_sandbox_id());
  co_return outcome;
}

}  // namespace

Awaitable<Outcome> run_pod_sandbox(ProxyState& state, const Call& call) {
  auto request = call.request_as<cri::RunPodSandboxRequest>();
  if (!is_sandbox_handler(request.runtime_handler())) co_return co_await forward_run(state, call, call.request);
  PodAdmission::Forward admitted = [&state, &call](cri::RunPodSandboxRequest sent)
      -> Awaitable<CriResult<cri::RunPodSandboxResponse>> {
    auto outcome = co_await forward_run(state, call, buffer_of(sent.SerializeAsString()));
    if (!outcome) co_return std::unexpected(std::move(outcome.error().status));
    co_return decode<cri::RunPodSandboxResponse>(outcome->message);
  };
  auto result = co_await state.pod_services.admission->run_pod_sandbox(std::move(request), admitted);
  if (!result) co_return std::unexpected(Refusal{std::move(result.error()), {}});
  co_return Reply{buffer_of(result->SerializeAsString()), {}};
}

Awaitable<Outcome> remove_pod_sandbox(ProxyState& state, const Call& call) {
  const std::string id = call.request_as<cri::RemovePodSandboxRequest>().pod_sandbox_id();
  Outcome outcome = co_await logged_forward(state, call);
  if (!outcome) co_return outcome;
  co_await state.sandbox_map.remove(id);
  // containerd removed the sandbox's containers with it: so go their records and figures.
  for (const auto& container : state.kelvo_containers.erase_sandbox(id)) state.storage_stats.evict(container);
  co_return outcome;
}

Awaitable<Outcome> update_pod_sandbox_resources(ProxyState& state, const Call& call) {
  const std::string id = call.request_as<cri::UpdatePodSandboxResourcesRequest>().pod_sandbox_id();
  const bool in_map = (co_await state.sandbox_map.shim_address(id)).has_value();
  if (in_map) {
    platform::log::info(kLogTarget,
                        "update_pod_sandbox_resources rejected for kelvo sandbox {}: CPU and memory cannot be resized "
                        "after allocation",
                        id);
    co_return resize_refusal("sandbox", id);
  }
  co_return co_await logged_forward(state, call);
}

}  // namespace kelvo::cri_proxy::forward
