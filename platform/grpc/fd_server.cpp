/*
 * Runs a gRPC server that opens no port and is fed connected sockets instead. serve accepts
 * connections in a loop and passes each descriptor to adopt, which attaches it to the server.
 * serve_until runs that loop until it is stopped or fails, then closes the acceptor and shuts the
 * server down. The destructor shuts down as well, with no grace, and then runs the caller's hook.
 */
#include "platform/grpc/fd_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <grpcpp/server_posix.h>

#include "platform/async/timeout.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::platform::grpc {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "kelvo_sandbox::grpc::fd_server";
// Pause after a failed accept (descriptor limit reached and the like) so the
// loop does not spin while the condition lasts.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Failures of one accept that leave the listener usable.
bool passing_accept_failure(const boost::system::error_code& error) {
  // The numbers below are errno values, which mean something else in another error category.
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<FdServer>> FdServer::start(const std::function<void(::grpc::ServerBuilder&)>& add_services,
                                                  std::function<void()> after_shutdown) {
  ::grpc::ServerBuilder builder;
  // Without an explicit limit gRPC refuses received messages above its default of 4 MiB.
  builder.SetMaxReceiveMessageSize(kTransportMessageLimit);
  builder.SetMaxSendMessageSize(kTransportMessageLimit);
  add_services(builder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server) return std::unexpected(Error("start gRPC server"));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<FdServer>(new FdServer(std::move(server), std::move(after_shutdown)));
}

// Calls still in flight are cancelled rather than waited for.
FdServer::~FdServer() {
  server_->Shutdown(std::chrono::system_clock::now());
  if (after_shutdown_) after_shutdown_();
}

Result<void> FdServer::adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno("make connection non-blocking", err));
  }
  ::grpc::AddInsecureChannelFromFd(server_.get(), fd);
  return {};
}

Awaitable<Result<void>> FdServer::serve(socket::Acceptor& acceptor) {
  for (;;) {
    auto [error, connection] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // An aborted accept means the wait was cancelled or the acceptor closed, so it counts as a
    // normal end.
    if (error == asio::error::operation_aborted) co_return Result<void>{};
    if (error && !passing_accept_failure(error)) co_return std::unexpected(Error("accept: " + error.message()));
    if (error) {
      log::warn(kLogTarget, "accept: {}", error.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // release gives up ownership, since adopt closes the descriptor itself on failure. One failed
    // connection is only logged, and the loop goes on.
    if (auto adopted = adopt(connection.release()); !adopted) {
      log::warn(kLogTarget, "serve connection: {}", adopted.error().to_string());
    }
  }
}

Awaitable<Result<void>> FdServer::serve_until(socket::Acceptor& acceptor, const async::CancellationToken& stop,
                                              async::BlockingPool& pool, std::chrono::system_clock::duration grace) {
  auto served = co_await async::until_cancelled(stop, serve(acceptor));
  boost::system::error_code ignored;
  // Closing comes before the shutdown so that no new connections are accepted during the grace
  // period.
  acceptor.close(ignored);
  // Shutdown blocks until the last call has ended or been cancelled.
  auto shut_down = [grpc_server = server_.get(), grace] { grpc_server->Shutdown(std::chrono::system_clock::now() + grace); };
  // Waiting on the pool keeps the blocking call off the thread that runs this coroutine.
  co_await pool.run(std::move(shut_down));
  if (served && !*served) co_return std::unexpected(std::move(served->error()));
  co_return Result<void>{};
}

}  // namespace kelvo::platform::grpc
