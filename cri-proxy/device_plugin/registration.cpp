/*
 * Describes the plugin in one request and sends it to kubelet in a single Register call. Each
 * attempt opens its own connection on the blocking pool, wraps the descriptor in a channel and
 * suspends until the reply or a failure arrives. Nothing is kept between attempts.
 */
#include "cri-proxy/device_plugin/registration.hpp"

#include <functional>
#include <string>

#include <grpcpp/create_channel_posix.h>

#include "cri-proxy/device_plugin/devices.hpp"
#include "cri-proxy/device_plugin/kubelet_socket.hpp"
#include "cri-proxy/device_plugin/names.hpp"
#include "deviceplugin/v1beta1/api.grpc.pb.h"
#include "platform/grpc/status.hpp"
#include "platform/grpc/unary.hpp"

namespace kelvo::cri_proxy::device_plugin {

v1beta1::RegisterRequest registration_request() {
  v1beta1::RegisterRequest request;
  request.set_version(std::string(kApiVersion));
  request.set_endpoint(std::string(kPluginSocketName));
  request.set_resource_name(std::string(kResourceName));
  *request.mutable_options() = plugin_options();
  return request;
}

platform::Awaitable<platform::Result<void>> register_once(std::filesystem::path kubelet_socket,
                                                          platform::async::BlockingPool& pool) {
  // A channel built on a descriptor cannot dial again once it breaks, so every attempt needs a new
  // connection.
  auto connection = co_await connect_kubelet(std::move(kubelet_socket), pool);
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()).with_context("connect to kubelet registration socket"));
  }
  // The channel owns the connection from here on.
  const auto channel = ::grpc::CreateInsecureChannelFromFd(std::string(kRegistrationUri), connection->release());
  const auto stub = v1beta1::Registration::NewStub(channel);
  ::grpc::ClientContext context;
  // The call works with pointers to the context, request and reply until its callback runs. They
  // live in this coroutine's frame, which stays in place while unary_call is awaited.
  const v1beta1::RegisterRequest request = registration_request();
  v1beta1::Empty reply;
  auto start = [&](std::function<void(::grpc::Status)> done) {
    stub->async()->Register(&context, &request, &reply, std::move(done));
  };
  const ::grpc::Status status = co_await platform::grpc::unary_call(context, std::move(start));
  // A refusal by kubelet and a broken connection both arrive here as a status other than OK.
  if (!status.ok()) {
    co_return std::unexpected(platform::Error(platform::grpc::status_text(status)).with_context("kubelet Register RPC"));
  }
  co_return platform::Result<void>{};
}

}  // namespace kelvo::cri_proxy::device_plugin
