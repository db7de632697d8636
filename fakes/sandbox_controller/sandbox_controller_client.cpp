/*
 * Wraps containerd's sandbox Store and Controller stubs, both on one channel, in blocking calls
 * that return a reply or a gRPC status. Each public method fills its request and passes it with a
 * small lambda naming the stub method to call(), which adds the namespace and the deadline in one
 * place. A sandbox is named by the same id throughout, from store_create() to shutdown().
 */
#include "fakes/sandbox_controller/sandbox_controller_client.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace kelvo::fakes::sandbox_controller {

namespace {

// Long enough for containerd to start a shim on a loaded machine.
constexpr std::chrono::milliseconds kCallLimit{60'000};

// The Any carries the message's type name beside its bytes, so the receiver can tell what to
// decode.
google::protobuf::Any pod_options(const runtime::v1::PodSandboxConfig& pod) {
  google::protobuf::Any options;
  options.PackFrom(pod);
  return options;
}

}  // namespace

// The stubs are made from channel_, so it must stay declared before them in the class. Creating
// the channel does not wait for a connection: a wrong socket path shows up as a failed status from
// the first call, not here.
SandboxControllerClient::SandboxControllerClient(const std::string& grpc_address, std::string namespace_name)
    : namespace_(std::move(namespace_name)),
      channel_(grpc::CreateChannel("unix:" + grpc_address, grpc::InsecureChannelCredentials())),
      store_(sandbox_services::Store::NewStub(channel_)),
      controller_(sandbox_services::Controller::NewStub(channel_)) {}

// `method` is run before this returns, so the lambdas may safely take `this` and the request by
// reference. Response cannot be deduced from the arguments, which is why each caller names it.
template <class Response, class Request, class Call>
GrpcResult<Response> SandboxControllerClient::call(const Request& request, Call method,
                                                   std::chrono::milliseconds limit) {
  // gRPC allows a context to serve one call only, so each call makes its own.
  grpc::ClientContext context;
  // containerd keeps its objects apart by namespace and reads the name from this metadata key.
  context.AddMetadata("containerd-namespace", namespace_);
  // The deadline is a point in time, so it is worked out here, right before the call, and not kept
  // between calls.
  context.set_deadline(std::chrono::system_clock::now() + limit);
  Response response;
  const grpc::Status status = method(&context, request, &response);
  // On failure the response is dropped and the status goes to the caller whole, with its code and
  // message.
  if (!status.ok()) return std::unexpected(status);
  return response;
}

// Writes only the Store's record; nothing is started until create() and start() are called on the
// Controller.
GrpcResult<sandbox_services::StoreCreateResponse> SandboxControllerClient::store_create(
    const std::string& id, const runtime::v1::PodSandboxConfig& pod) {
  sandbox_services::StoreCreateRequest request;
  auto& sandbox = *request.mutable_sandbox();
  sandbox.set_sandbox_id(id);
  sandbox.mutable_runtime()->set_name(std::string(kRuntime));
  *sandbox.mutable_runtime()->mutable_options() = pod_options(pod);
  auto method = [this](auto* context, const auto& req, auto* resp) { return store_->Create(context, req, resp); };
  return call<sandbox_services::StoreCreateResponse>(request, method, kCallLimit);
}

// The pod's configuration is sent again here, packed the same way as for store_create(). An empty
// netns_path goes out as it is.
GrpcResult<sandbox_services::ControllerCreateResponse> SandboxControllerClient::create(
    const std::string& id, const std::string& netns_path, const runtime::v1::PodSandboxConfig& pod) {
  sandbox_services::ControllerCreateRequest request;
  request.set_sandbox_id(id);
  request.set_netns_path(netns_path);
  *request.mutable_options() = pod_options(pod);
  auto method = [this](auto* context, const auto& req, auto* resp) { return controller_->Create(context, req, resp); };
  return call<sandbox_services::ControllerCreateResponse>(request, method, kCallLimit);
}

// Names the sandbox by id alone, so it relies on an earlier create() with the same id.
GrpcResult<sandbox_services::ControllerStartResponse> SandboxControllerClient::start(const std::string& id) {
  sandbox_services::ControllerStartRequest request;
  request.set_sandbox_id(id);
  auto method = [this](auto* context, const auto& req, auto* resp) { return controller_->Start(context, req, resp); };
  return call<sandbox_services::ControllerStartResponse>(request, method, kCallLimit);
}

GrpcResult<sandbox_services::ControllerPlatformResponse> SandboxControllerClient::platform(const std::string& id) {
  sandbox_services::ControllerPlatformRequest request;
  request.set_sandbox_id(id);
  auto method = [this](auto* context, const auto& req, auto* resp) {
    return controller_->Platform(context, req, resp);
  };
  return call<sandbox_services::ControllerPlatformResponse>(request, method, kCallLimit);
}

GrpcResult<sandbox_services::ControllerStatusResponse> SandboxControllerClient::status(const std::string& id,
                                                                                       bool verbose) {
  sandbox_services::ControllerStatusRequest request;
  request.set_sandbox_id(id);
  request.set_verbose(verbose);
  auto method = [this](auto* context, const auto& req, auto* resp) { return controller_->Status(context, req, resp); };
  return call<sandbox_services::ControllerStatusResponse>(request, method, kCallLimit);
}

// timeout_secs is for the server, while kCallLimit still bounds the call: with a timeout of 90, a
// slow stop comes back as DEADLINE_EXCEEDED after 60 seconds.
GrpcResult<sandbox_services::ControllerStopResponse> SandboxControllerClient::stop(const std::string& id,
                                                                                   std::uint32_t timeout_secs) {
  sandbox_services::ControllerStopRequest request;
  request.set_sandbox_id(id);
  request.set_timeout_secs(timeout_secs);
  auto method = [this](auto* context, const auto& req, auto* resp) { return controller_->Stop(context, req, resp); };
  return call<sandbox_services::ControllerStopResponse>(request, method, kCallLimit);
}

// The reply comes only when the sandbox ends, which may be long after kCallLimit, so the caller
// sets the limit. Running out of time ends this call, not the sandbox.
GrpcResult<sandbox_services::ControllerWaitResponse> SandboxControllerClient::wait(const std::string& id,
                                                                                   std::chrono::milliseconds limit) {
  sandbox_services::ControllerWaitRequest request;
  request.set_sandbox_id(id);
  auto method = [this](auto* context, const auto& req, auto* resp) { return controller_->Wait(context, req, resp); };
  return call<sandbox_services::ControllerWaitResponse>(request, method, limit);
}

// Goes to the Controller only; this class has no call that removes the record store_create() made.
GrpcResult<sandbox_services::ControllerShutdownResponse> SandboxControllerClient::shutdown(const std::string& id) {
  sandbox_services::ControllerShutdownRequest request;
  request.set_sandbox_id(id);
  auto method = [this](auto* context, const auto& req, auto* resp) {
    return controller_->Shutdown(context, req, resp);
  };
  return call<sandbox_services::ControllerShutdownResponse>(request, method, kCallLimit);
}

}  // namespace kelvo::fakes::sandbox_controller
