#include "cri-proxy/forward/cri_proxy.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/grpc/fd_server.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

// Once containerd is back, calls succeed again within about a second.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;

}  // namespace

std::shared_ptr<::grpc::Channel> containerd_channel(std::string_view socket_path) {
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(platform::grpc::kTransportMessageLimit);
  arguments.SetMaxSendMessageSize(platform::grpc::kTransportMessageLimit);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel("unix:" + std::string(socket_path), ::grpc::InsecureChannelCredentials(),
                                     arguments);
}

CriProxy::CriProxy(std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<::grpc::Channel> plain_channel,
                   ProxyMembers members, platform::async::Clock& clock, boost::asio::any_io_executor executor,
                   SocketConnector& shim_connector)
    : channel_(std::move(channel)),
      plain_stub_(std::move(plain_channel)),
      state_(channel_, std::move(members), clock, shim_connector),
      calls_(plain_stub_, state_, std::move(executor), clock) {}

void CriProxy::register_on(::grpc::ServerBuilder& builder) { calls_.register_on(builder); }

}  // namespace kelvo::cri_proxy::forward
