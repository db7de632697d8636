#include "containerd/connection.hpp"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/fs/unix_connect.hpp"
#include "shared-types/percent_encoding.hpp"

namespace kelvo::containerd {

namespace {

// gRPC percent-decodes the path of a "unix:" target, so every byte that is
// not plainly safe in a URI path is encoded.
std::string unix_target(std::string_view path) {
  constexpr shared_types::PercentEncodeSet kUriPathSet = shared_types::kAllButUnreserved.keeping("/");
  std::string target = "unix:";
  shared_types::append_percent_encoded(target, path, kUriPathSet);
  return target;
}

// gRPC shuts itself down when its last object goes and starts again with
// the next: shutting down joins its executor threads, seconds at a time, on
// whichever thread drops the last channel. The process keeps gRPC up instead.
void keep_grpc_running() {
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

// What containerd may send on a stream beyond what its reader has asked
// for: HTTP/2's default window. gRPC otherwise grows the window from its
// bandwidth-delay probes, which on a busy node let containerd run tens of
// MiB ahead of a slowed blob reader, all held in this process.
constexpr int kStreamWindowBytes = 65535;

}  // namespace

platform::Awaitable<Result<Connection>> Connection::connect(platform::async::BlockingPool& pool,
                                                            std::string socket_path) {
  co_return co_await connect(pool, std::move(socket_path), Interceptors());
}

platform::Awaitable<Result<Connection>> Connection::connect(platform::async::BlockingPool& pool,
                                                            std::string socket_path, Interceptors interceptors,
                                                            std::chrono::milliseconds limit) {
  keep_grpc_running();
  auto dial = [path = socket_path, interceptors = std::move(interceptors), limit]() mutable -> Result<Connection> {
    // A plain connect first: it names a missing or refusing socket at once,
    // where gRPC would only retry until the limit.
    if (auto probe = platform::fs::connect_unix(path); !probe) {
      const std::string context = fmt::format("connect to containerd at {}", path);
      return std::unexpected(Error(std::move(probe.error()).with_context(context)));
    }
    ::grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
    auto channel = ::grpc::experimental::CreateCustomChannelWithInterceptors(
        unix_target(path), ::grpc::InsecureChannelCredentials(), arguments, std::move(interceptors));
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + limit)) {
      return std::unexpected(Error(platform::Error(
          fmt::format("connect to containerd at {}: not connected within {} ms", path, limit.count()))));
    }
    return Connection(std::move(channel));
  };
  auto dialed = co_await pool.run(std::move(dial));
  if (!dialed) {
    co_return std::unexpected(Error(std::move(dialed.error()).with_context("connect to containerd at " + socket_path)));
  }
  co_return std::move(*dialed);
}

Connection Connection::for_caller(std::optional<platform::async::TimePoint> deadline) const {
  Connection copy = *this;
  copy.caller_deadline_ = deadline;
  return copy;
}

Connection Connection::with_caps(platform::async::Clock& clock, CallCaps caps) const {
  Connection copy = *this;
  copy.clock_ = &clock;
  copy.caps_ = caps;
  return copy;
}

platform::async::TimePoint Connection::limit(::grpc::ClientContext& context, CallKind kind) const {
  const auto now = clock_->now();
  auto deadline = now + (kind == CallKind::Metadata ? caps_.metadata : caps_.content);
  if (caller_deadline_ && *caller_deadline_ < deadline) deadline = *caller_deadline_;
  // gRPC times the call on the system clock.
  const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - now);
  context.set_deadline(std::chrono::system_clock::now() + left);
  return deadline;
}

}  // namespace kelvo::containerd
