#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include "containerd/error.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::containerd {

inline constexpr std::string_view kDefaultSocket = "/run/containerd/containerd.sock";

// How long containerd has to answer one call, by kind; a caller's earlier
// deadline wins. A containerd that accepts a call and never answers then
// fails it instead of holding its caller for ever.
inline constexpr std::chrono::seconds kMetadataCallCap{30};  // records, snapshots, leases
inline constexpr std::chrono::minutes kContentCallCap{10};   // a whole blob read or written

enum class CallKind { Metadata, Content };

struct CallCaps {
  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  CallCaps(platform::async::Duration metadata_cap = kMetadataCallCap,
           platform::async::Duration content_cap = kContentCallCap)
      : metadata(metadata_cap), content(content_cap) {}

  platform::async::Duration metadata;
  platform::async::Duration content;
};

// A gRPC channel to containerd's Unix socket. Copies share the one HTTP/2
// connection; a broken connection is dialled again by a later call. Its
// streams keep a fixed flow-control window, so that what a stream holds
// ahead of its reader does not grow with the node's load.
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

  // Calls on `channel`, a channel to containerd that the caller holds
  // already (the CRI proxy's own), rather than on a connection of their own.
  static Connection over(std::shared_ptr<::grpc::Channel> channel) { return Connection(std::move(channel)); }

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

  // A copy whose calls also end by `deadline`, the deadline of the call this
  // work serves; without one only the caps bound them.
  Connection for_caller(std::optional<platform::async::TimePoint> deadline) const;
  // A copy whose calls are timed on `clock` and capped by `caps`.
  Connection with_caps(platform::async::Clock& clock, CallCaps caps) const;

  platform::async::Clock& clock() const { return *clock_; }
  // When a call of `kind` that starts now must have ended; also set on
  // `context`, so that containerd gives up on it then too.
  platform::async::TimePoint limit(::grpc::ClientContext& context, CallKind kind) const;

 private:
  explicit Connection(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<::grpc::Channel> channel_;
  platform::async::Clock* clock_ = &platform::async::real_clock();
  CallCaps caps_;
  std::optional<platform::async::TimePoint> caller_deadline_;
};

}  // namespace kelvo::containerd
