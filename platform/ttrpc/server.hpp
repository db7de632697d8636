#pragma once

#include <memory>
#include <string_view>

#include "platform/async/clock.hpp"
#include "platform/ttrpc/frame.hpp"
#include "platform/ttrpc/service.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::platform::ttrpc {

namespace detail {
struct ServerState;
}

// The message of the DEADLINE_EXCEEDED status that answers a call whose deadline has passed.
inline constexpr std::string_view kDeadlineExceededMessage = "timeout";

struct ServerOptions {
  async::Clock* clock = &async::real_clock();
  // Serve only peers running as this process's effective user and group.
  bool require_same_user = true;
};

// A ttrpc server: a table of services, any number of connections, each with
// one reader and one task per call.
class Server {
 public:
  explicit Server(boost::asio::any_io_executor executor, ServerOptions options = {});
  // Closes every connection and cancels every call without waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Services are registered before serving starts.
  void register_service(Service service);

  // Accepts and serves connections until shutdown().
  void start(Acceptor acceptor);

  // Serves one connected socket.
  void serve_connection(Socket socket);

  // Stops accepting and closes idle connections at once; a connection with
  // calls in flight takes no new ones, writes their replies and closes once
  // its client has closed too. Whatever is still open when `grace` has passed
  // is cancelled and closed. Never waits longer than `grace`.
  Awaitable<void> shutdown(async::Duration grace);

  // The first, immediate step of shutdown(): callable from any thread, for
  // instance at the moment a call asks for the shut-down, so that call's
  // connection counts as busy.
  void begin_shutdown();

  std::size_t connection_count() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace kelvo::platform::ttrpc
