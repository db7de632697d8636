#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/client_interceptor.h>

#include "containerd/error.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"

namespace kelvo::containerd {

inline constexpr std::string_view kDefaultSocket = "/run/containerd/containerd.sock";

// A gRPC channel to containerd's Unix socket. Copies share the one HTTP/2
// connection; a broken connection is dialled again by a later call.
class Connection {
 public:
  using Interceptors = std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>;
  static constexpr std::chrono::seconds kConnectLimit{10};

  // Connects eagerly: a socket that is missing, refuses or does not speak
  // gRPC within `limit` fails here, never in a later call. The wait runs on
  // `pool`. `interceptors` see every call made on the connection.
  static platform::Awaitable<Result<Connection>> connect(platform::async::BlockingPool& pool, std::string socket_path,
                                                         Interceptors interceptors,
                                                         std::chrono::milliseconds limit = kConnectLimit);
  static platform::Awaitable<Result<Connection>> connect(platform::async::BlockingPool& pool, std::string socket_path);

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

 private:
  explicit Connection(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<::grpc::Channel> channel_;
};

}  // namespace kelvo::containerd
