#include "cri-proxy/forward/handlers.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kelvo::cri_proxy::forward {

MethodHandler find_handler(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, MethodHandler>, 12> kHandlers = {{
      {"/runtime.v1.RuntimeService/RunPodSandbox", run_pod_sandbox},
      {"/runtime.v1.RuntimeService/RemovePodSandbox", remove_pod_sandbox},
      {"/runtime.v1.RuntimeService/UpdatePodSandboxResources", update_pod_sandbox_resources},
      {"/runtime.v1.RuntimeService/CreateContainer", create_container},
      {"/runtime.v1.RuntimeService/StartContainer", start_container},
      {"/runtime.v1.RuntimeService/RemoveContainer", remove_container},
      {"/runtime.v1.RuntimeService/UpdateContainerResources", update_container_resources},
      {"/runtime.v1.RuntimeService/ContainerStats", container_stats},
      {"/runtime.v1.RuntimeService/ListContainerStats", list_container_stats},
      {"/runtime.v1.RuntimeService/PodSandboxStats", pod_sandbox_stats},
      {"/runtime.v1.RuntimeService/ListPodSandboxStats", list_pod_sandbox_stats},
      {"/runtime.v1.ImageService/PullImage", pull_image},
  }};
  for (const auto& [handled, handler] : kHandlers) {
    if (handled == path) return handler;
  }
  return nullptr;
}

Outcome resize_refusal(std::string_view kind, const std::string& id) {
  return refuse(::grpc::StatusCode::FAILED_PRECONDITION,
                fmt::format("kelvo-sandbox {} {}: CPU and memory cannot be resized after allocation; delete and "
                            "recreate the pod to change resources",
                            kind, id));
}

}  // namespace kelvo::cri_proxy::forward
