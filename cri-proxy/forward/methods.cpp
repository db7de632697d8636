#include "cri-proxy/forward/methods.hpp"

#include <array>
#include <memory>

#include <google/protobuf/descriptor.h>

#include "apis/cri_methods.hpp"
#include "cri-proxy/forward/debug_form.hpp"
#include "cri-proxy/forward/message_bytes.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

constexpr std::array<Method, 35> kMethods = {{
    {"/runtime.v1.RuntimeService/Version", ""},
    {"/runtime.v1.RuntimeService/RunPodSandbox", "run_pod_sandbox"},
    {"/runtime.v1.RuntimeService/StopPodSandbox", "stop_pod_sandbox"},
    {"/runtime.v1.RuntimeService/RemovePodSandbox", "remove_pod_sandbox"},
    {"/runtime.v1.RuntimeService/PodSandboxStatus", ""},
    {"/runtime.v1.RuntimeService/ListPodSandbox", ""},
    {"/runtime.v1.RuntimeService/CreateContainer", "create_container"},
    {"/runtime.v1.RuntimeService/StartContainer", "start_container"},
    {"/runtime.v1.RuntimeService/StopContainer", "stop_container"},
    {"/runtime.v1.RuntimeService/RemoveContainer", "remove_container"},
    {"/runtime.v1.RuntimeService/ListContainers", ""},
    {"/runtime.v1.RuntimeService/ContainerStatus", ""},
    {"/runtime.v1.RuntimeService/UpdateContainerResources", "update_container_resources"},
    {"/runtime.v1.RuntimeService/ReopenContainerLog", "reopen_container_log"},
    {"/runtime.v1.RuntimeService/ExecSync", ""},
    {"/runtime.v1.RuntimeService/Exec", "exec"},
    {"/runtime.v1.RuntimeService/Attach", "attach"},
    {"/runtime.v1.RuntimeService/PortForward", "port_forward"},
    {"/runtime.v1.RuntimeService/ContainerStats", ""},
    {"/runtime.v1.RuntimeService/ListContainerStats", ""},
    {"/runtime.v1.RuntimeService/PodSandboxStats", ""},
    {"/runtime.v1.RuntimeService/ListPodSandboxStats", ""},
    {"/runtime.v1.RuntimeService/UpdateRuntimeConfig", "update_runtime_config"},
    {"/runtime.v1.RuntimeService/Status", ""},
    {"/runtime.v1.RuntimeService/CheckpointContainer", "checkpoint_container"},
    {"/runtime.v1.RuntimeService/GetContainerEvents", "", true},
    {"/runtime.v1.RuntimeService/ListMetricDescriptors", "list_metric_descriptors"},
    {"/runtime.v1.RuntimeService/ListPodSandboxMetrics", "list_pod_sandbox_metrics"},
    {"/runtime.v1.RuntimeService/RuntimeConfig", ""},
    {"/runtime.v1.RuntimeService/UpdatePodSandboxResources", "update_pod_sandbox_resources"},
    {"/runtime.v1.ImageService/ListImages", ""},
    {"/runtime.v1.ImageService/ImageStatus", ""},
    {"/runtime.v1.ImageService/PullImage", "pull_image"},
    {"/runtime.v1.ImageService/RemoveImage", "remove_image"},
    {"/runtime.v1.ImageService/ImageFsInfo", ""},
}};

}  // namespace

const google::protobuf::Message& Method::request_prototype() const {
  // "/runtime.v1.RuntimeService/Version" names the method "runtime.v1.RuntimeService.Version".
  std::string name(path.substr(1));
  name[name.find('/')] = '.';
  const auto* method = apis::find_cri_method(name);
  return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type());
}

std::string request_text(const Method& method, const ::grpc::ByteBuffer& request) {
  // Decoded only here, when the request line is written.
  std::unique_ptr<google::protobuf::Message> message(method.request_prototype().New());
  message->ParsePartialFromString(bytes_of(request));
  return debug_form(*message);
}

std::span<const Method> served_methods() { return kMethods; }

const Method* find_method(std::string_view path) {
  for (const Method& method : kMethods) {
    if (method.path == path) return &method;
  }
  return nullptr;
}

}  // namespace kelvo::cri_proxy::forward
