#pragma once

#include <functional>
#include <memory>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/error/error.hpp"
#include "platform/socket/listening_socket.hpp"

namespace kelvo::platform::grpc {

// The transport's message limit: a little above what services decide
// themselves (so that they, not the transport, choose the status), but bounded.
inline constexpr int kTransportMessageLimit = 32 * 1024 * 1024;

// A gRPC server without ports of its own: connections accepted by our own
// listener are handed to it one descriptor at a time.
class FdServer {
 public:
  // Builds and starts the server; `add_services` registers services on the
  // builder, and they must outlive the server. `after_shutdown` runs once the
  // server is shut down, before it is destroyed: there the completion queues
  // of the asynchronous API are shut down and emptied.
  static Result<std::unique_ptr<FdServer>> start(const std::function<void(::grpc::ServerBuilder&)>& add_services,
                                                 std::function<void()> after_shutdown = {});

  ~FdServer();
  FdServer(const FdServer&) = delete;
  FdServer& operator=(const FdServer&) = delete;

  // Serves the connected stream socket `fd`, which the server then owns (also
  // on failure). It is made non-blocking first: on a blocking descriptor the
  // transport never sends its SETTINGS and the client waits forever.
  Result<void> adopt(int fd);

  // Accepts connections on `acceptor` and serves each until the calling task
  // is cancelled. A failed accept that may pass (descriptors or memory
  // short, a connection aborted) pauses and retries; any other ends the
  // loop with "accept: <error>".
  Awaitable<Result<void>> serve(socket::Acceptor& acceptor);

  // Serves `acceptor` until `stop` is cancelled or accepting fails; then
  // closes it, gives open calls `grace` to end and cancels the rest (the
  // server's blocking stop runs on `pool`). The error is the failed accept.
  Awaitable<Result<void>> serve_until(socket::Acceptor& acceptor, const async::CancellationToken& stop,
                                      async::BlockingPool& pool, std::chrono::system_clock::duration grace);

  ::grpc::Server& server() { return *server_; }

 private:
  FdServer(std::unique_ptr<::grpc::Server> server, std::function<void()> after_shutdown)
      : server_(std::move(server)), after_shutdown_(std::move(after_shutdown)) {}

  std::unique_ptr<::grpc::Server> server_;
  std::function<void()> after_shutdown_;
};

}  // namespace kelvo::platform::grpc
