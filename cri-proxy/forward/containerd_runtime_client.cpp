#include "cri-proxy/forward/containerd_runtime_client.hpp"

#include <functional>

#include "platform/grpc/status.hpp"
#include "platform/grpc/unary.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

namespace cri = runtime::v1;

template <class Request, class Response>
using AsyncMethod = void (cri::RuntimeService::StubInterface::async_interface::*)(
    ::grpc::ClientContext*, const Request*, Response*, std::function<void(::grpc::Status)>);

// One unary call of `method` with no deadline and no metadata of its own.
template <class Request, class Response>
platform::Awaitable<platform::Result<Response>> call(cri::RuntimeService::Stub& stub,
                                                     AsyncMethod<Request, Response> method, Request request) {
  ::grpc::ClientContext context;
  Response response;
  auto start = [&](std::function<void(::grpc::Status)> done) {
    (stub.async()->*method)(&context, &request, &response, std::move(done));
  };
  const ::grpc::Status status = co_await platform::grpc::unary_call(context, std::move(start));
  if (!status.ok()) {
    co_return std::unexpected(platform::Error("rpc status: " + platform::grpc::status_text(status)));
  }
  co_return response;
}

}  // namespace

ContainerdRuntimeClient::ContainerdRuntimeClient(std::shared_ptr<::grpc::Channel> channel)
    : stub_(cri::RuntimeService::NewStub(std::move(channel))) {}

platform::Awaitable<platform::Result<cri::ListPodSandboxResponse>> ContainerdRuntimeClient::list_pod_sandboxes(
    cri::ListPodSandboxRequest request) {
  AsyncMethod<cri::ListPodSandboxRequest, cri::ListPodSandboxResponse> method =
      &cri::RuntimeService::StubInterface::async_interface::ListPodSandbox;
  return call(*stub_, method, std::move(request));
}

platform::Awaitable<platform::Result<cri::ListContainersResponse>> ContainerdRuntimeClient::list_containers(
    cri::ListContainersRequest request) {
  AsyncMethod<cri::ListContainersRequest, cri::ListContainersResponse> method =
      &cri::RuntimeService::StubInterface::async_interface::ListContainers;
  return call(*stub_, method, std::move(request));
}

}  // namespace kelvo::cri_proxy::forward
