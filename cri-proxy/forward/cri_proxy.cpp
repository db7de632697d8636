#include "cri-proxy/forward/cri_proxy.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "cri-proxy/forward/event_relay.hpp"
#include "cri-proxy/forward/handlers.hpp"
#include "cri-proxy/forward/methods.hpp"
#include "cri-proxy/forward/unary_forward.hpp"
#include "platform/grpc/fd_server.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

// Once containerd is back, calls succeed again within about a second.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;

// Answers a method the proxy does not serve.
class Unimplemented final : public ::grpc::ServerGenericBidiReactor {
 public:
  Unimplemented() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace

std::shared_ptr<::grpc::Channel> containerd_channel(std::string_view socket_path) {
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(platform::grpc::kTransportMessageLimit);
  arguments.SetMaxSendMessageSize(platform::grpc::kTransportMessageLimit);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  return ::grpc::CreateCustomChannel("unix:" + std::string(socket_path), ::grpc::InsecureChannelCredentials(),
                                     arguments);
}

CriProxy::CriProxy(std::shared_ptr<::grpc::Channel> channel, ProxyMembers members, platform::async::Clock& clock,
                   boost::asio::any_io_executor executor, SocketConnector& shim_connector)
    : channel_(std::move(channel)),
      stub_(channel_),
      state_(channel_, std::move(members), clock, shim_connector),
      executor_(std::move(executor)) {}

::grpc::ServerGenericBidiReactor* CriProxy::CreateReactor(::grpc::GenericCallbackServerContext* context) {
  const Method* method = find_method(context->method());
  if (method == nullptr) return new Unimplemented;
  if (method->streams_reply) return new EventRelay(stub_, *context);
  if (MethodHandler handler = find_handler(method->path)) {
    return new HandledCall(state_, *method, handler, *context, executor_);
  }
  return new UnaryForward(stub_, *context, *method, state_.clock);
}

}  // namespace kelvo::cri_proxy::forward
