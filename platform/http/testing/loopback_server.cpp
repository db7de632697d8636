/*
 * Runs a scripted HTTP server inside the test's own io_context. An accept loop spawns one serving
 * task per connection, which parses a request, records it, takes the next scripted reply and
 * writes it step by step. The server object and these tasks share one State, whose mutex guards
 * the script, the records and the list of sockets. Nothing is accepted or answered until the
 * io_context runs.
 */
#include "platform/http/testing/loopback_server.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "platform/async/timeout.hpp"

namespace kelvo::platform::http::testing {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

struct LoopbackServer::State {
  // The parameter has been moved from by the time the acceptor is built, hence this->address; it
  // needs `address` declared before `acceptor`. Port 0 lets the system pick a free one.
  State(asio::io_context& io, async::Clock& clock, std::string address)
      : clock(&clock),
        address(std::move(address)),
        acceptor(io, tcp::endpoint(asio::ip::make_address(this->address), 0)) {}

  // Queued replies go out once each, first in first out, across all connections; the standing one
  // is copied and never used up. Takes the mutex itself, so the caller must not hold it.
  Reply next_reply() {
    std::lock_guard lock(mutex);
    if (replies.empty()) return standing;
    Reply next = std::move(replies.front());
    replies.pop_front();
    return next;
  }

  async::Clock* clock;
  // Ends the pauses of replies still running when the server goes.
  async::CancellationToken stopped;
  std::string address;
  tcp::acceptor acceptor;
  mutable std::mutex mutex;
  std::deque<Reply> replies;
  Reply standing = ok("ok");
  std::vector<Received> received;
  std::size_t connections = 0;
  // Weak, so that the serving task alone keeps its socket open: when that task returns, the last
  // owner goes and the connection closes. Reply::close relies on this.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
};

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Awaitable<void> serve(std::shared_ptr<LoopbackServer::State> state, std::shared_ptr<tcp::socket> socket,
                      std::size_t connection) {
  // Outlives each request's parser, because a read may bring in the start of the following request
  // as well.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // Any body size: tests send bodies larger than the sockets take at once.
    beast_http::request_parser<beast_http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await beast_http::async_read(*socket, buffer, parser, kAsTuple);
    // Covers a peer that closed between requests as well as a broken or malformed one.
    if (ec) co_return;
    const auto& request = parser.get();
    LoopbackServer::Received got{
        connection, std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request)
      got.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    {
      std::lock_guard lock(state->mutex);
      // Recorded before the reply is written, so a test that has its answer also finds the request
      // in received().
      state->received.push_back(std::move(got));
    }
    const auto reply = state->next_reply();
    for (const auto& step : reply.steps) {
      auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(step.bytes), kAsTuple);
      if (write_ec) co_return;
      if (step.pause.count() == 0) continue;
      const bool slept = co_await async::until_cancelled(state->stopped, state->clock->sleep(step.pause));
      // The server is going away, so the remaining steps are dropped.
      if (!slept) co_return;
    }
    if (reply.close) co_return;
  }
}

Awaitable<void> accept_loop(std::shared_ptr<LoopbackServer::State> state) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state->acceptor.get_executor());
    auto [ec] = co_await state->acceptor.async_accept(*socket, kAsTuple);
    // Closing the acceptor in the destructor ends the loop here.
    if (ec) co_return;
    std::size_t connection;
    {
      std::lock_guard lock(state->mutex);
      connection = state->connections++;
      state->sockets.push_back(socket);
    }
    asio::co_spawn(state->acceptor.get_executor(), serve(state, socket, connection), asio::detached);
  }
}

}  // namespace

LoopbackServer::Reply LoopbackServer::raw(std::string bytes, bool close) {
  return Reply{{Step{std::move(bytes)}}, close};
}

// The length counts bytes: ok("ok") announces Content-Length: 2.
LoopbackServer::Reply LoopbackServer::ok(std::string_view body) {
  return raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
}

LoopbackServer::LoopbackServer(asio::io_context& io, async::Clock& clock, std::string address)
    : state_(std::make_shared<State>(io, clock, std::move(address))) {
  asio::co_spawn(io, accept_loop(state_), asio::detached);
}

// Only prompts the tasks to end: pauses are cancelled, and closing the sockets fails pending
// accepts, reads and writes. The tasks finish when the io_context next runs them, on the State
// they still hold.
LoopbackServer::~LoopbackServer() {
  state_->stopped.cancel();
  boost::system::error_code ec;
  state_->acceptor.close(ec);
  close_connections();
}

void LoopbackServer::close_connections() {
  boost::system::error_code ec;
  std::lock_guard lock(state_->mutex);
  for (const auto& weak : state_->sockets) {
    if (auto socket = weak.lock()) socket->close(ec);
  }
}

// Valid as soon as the constructor returns, since the acceptor is bound and listening by then.
std::uint16_t LoopbackServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("http://{}:{}{}", state_->address, port(), path);
}

void LoopbackServer::reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void LoopbackServer::reply_always(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->standing = std::move(reply);
}

std::vector<LoopbackServer::Received> LoopbackServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace kelvo::platform::http::testing
