/*
 * Takes in ttrpc connections, from an acceptor or handed over one at a time, and ends them
 * together on shutdown. Both routes meet in serve_socket(), which checks the peer, enters the
 * connection in the shared ServerState and starts it; the connection removes itself after closing
 * its socket. The state's mutex guards the connection set, and each change to the set publishes
 * its new size, which shutdown() watches until it reaches zero or the grace period runs out.
 */
#include "platform/ttrpc/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>

#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "platform/ttrpc/server_connection.hpp"
#include "platform/ttrpc/server_log_target.hpp"
#include "platform/ttrpc/server_state.hpp"

namespace kelvo::platform::ttrpc {

namespace asio = boost::asio;

namespace {

// Whether the peer runs as our effective user and group.
bool same_user(Socket& socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // A failed lookup counts as a different user, so a peer whose credentials cannot be read is
  // refused.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid() && peer.gid == ::getegid();
}

void serve_socket(const std::shared_ptr<detail::ServerState>& state, Socket socket) {
  if (state->options.require_same_user && !same_user(socket)) {
    log::warn(kServerLogTarget, "refused a connection from a peer running as another user");
    return;
  }
  auto connection = std::make_shared<detail::ServerConnection>(std::move(socket), state);
  {
    std::lock_guard lock(state->mutex);
    if (state->draining || state->token.is_cancelled()) return;
  }
  state->add(connection);
  connection->start();
}

Awaitable<void> accept_loop(std::shared_ptr<detail::ServerState> state, Acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      log::warn(kServerLogTarget, "accept failed: {}", ec.message());
      co_await state->options.clock->sleep(std::chrono::milliseconds(100));
      continue;
    }
    serve_socket(state, std::move(socket));
  }
}

Awaitable<void> wait_for_no_connections(async::WatchReceiver<std::size_t> count) {
  // borrow_and_update() marks the value as seen before the wait, so a change that falls between
  // this check and changed() still wakes the loop. With no connections it returns at once.
  while (count.borrow_and_update() > 0) {
    const bool open = co_await count.changed();
    if (!open) co_return;
  }
}

}  // namespace

namespace detail {

ServerState::ServerState(asio::any_io_executor e, ServerOptions o)
    : executor(std::move(e)),
      options(o),
      services(std::make_shared<ServiceTable>()),
      accepting(token.child()),
      count_sender(nullptr),
      count(nullptr) {
  auto [sender, receiver] = async::watch_channel<std::size_t>(0);
  count_sender = std::move(sender);
  count = std::move(receiver);
}

void ServerState::add(std::shared_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex);
  connections.insert(std::move(connection));
  count_sender.send(connections.size());
}

void ServerState::remove(const ServerConnection* connection) {
  std::lock_guard lock(mutex);
  std::erase_if(connections, [&](const auto& c) { return c.get() == connection; });
  count_sender.send(connections.size());
}

}  // namespace detail

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : state_(std::make_shared<detail::ServerState>(std::move(executor), options)) {}

Server::~Server() {
  state_->token.cancel();
  std::set<std::shared_ptr<detail::ServerConnection>> connections;
  {
    std::lock_guard lock(state_->mutex);
    // Works on a copy so that the state's mutex is not held while close() takes each connection's
    // own mutex; the copy also keeps the connections alive through the loop.
    connections = state_->connections;
  }
  for (const auto& connection : connections) connection->close();
}

void Server::register_service(Service service) {
  // Builds a new table and swaps the pointer instead of changing the table in place: a connection
  // copies the pointer when it is made and goes on reading the table it found. A second service of
  // the same name replaces the first.
  auto services = std::make_shared<detail::ServiceTable>(*state_->services);
  std::string name = service.name();
  services->insert_or_assign(std::move(name), std::move(service));
  state_->services = std::move(services);
}

void Server::start(Acceptor acceptor) {
  async::spawn(state_->executor, state_->accepting, "ttrpc accept",
               accept_loop(state_, std::move(acceptor)));
}

void Server::serve_connection(Socket socket) { serve_socket(state_, std::move(socket)); }

void Server::begin_shutdown() {
  // Cancels only `accepting`, a child of `token`: running calls and writers depend on `token` and
  // go on.
  state_->accepting.cancel();
  std::set<std::shared_ptr<detail::ServerConnection>> connections;
  {
    std::lock_guard lock(state_->mutex);
    state_->draining = true;
    connections = state_->connections;
  }
  for (const auto& connection : connections) connection->drain();
}

Awaitable<void> Server::shutdown(async::Duration grace) {
  // The coroutine keeps its own reference because after begin_shutdown() it uses only `state`,
  // which must last through the wait.
  auto state = state_;
  begin_shutdown();
  auto drained = co_await async::with_timeout(*state->options.clock, grace, wait_for_no_connections(state->count));
  if (drained) co_return;
  log::warn(kServerLogTarget, "connections still open after {}: cancelling their calls and closing them",
            duration_text(grace));
  state->token.cancel();
  std::set<std::shared_ptr<detail::ServerConnection>> connections;
  {
    std::lock_guard lock(state->mutex);
    connections = state->connections;
  }
  // close() posts the socket's closing and the removal to the connection's strand, so
  // connection_count() may still be above zero when this returns.
  for (const auto& connection : connections) connection->close();
}

std::size_t Server::connection_count() const { return state_->count.borrow(); }

}  // namespace kelvo::platform::ttrpc
