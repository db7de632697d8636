/*
 * Accepts connections and serves each one in its own coroutine, using the handler's callbacks to
 * decide and record what happens. A request is read, matched to a fault, delayed, then either left
 * unanswered or answered, recorded and written. Each connection coroutine owns its socket, so
 * returning from it is what closes the connection. The remaining functions parse a listen address
 * and open the acceptor that the loop takes over.
 */
#include "fakes/scripted_http/request_loop.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace kelvo::fakes::scripted_http {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A failed wait ends the pause early instead of throwing, since its error goes into a local code
// that is not looked at.
platform::Awaitable<void> pause(tcp::socket& socket, asio::steady_timer::duration duration) {
  asio::steady_timer timer(socket.get_executor(), duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The socket only lends its executor here, so a peer that closes its end does not wake this wait.
platform::Awaitable<void> hold_forever(tcp::socket& socket) {
  co_await pause(socket, asio::steady_timer::duration::max());
}

// The head as the fault announces it, then the body bytes as the fault lets them go.
platform::Awaitable<void> write_shaped(tcp::socket& socket, Response& response, const Fault& fault) {
  // Must come before the header is written. Announcing 10 for a 3 byte body leaves the client
  // expecting 7 more bytes when the connection closes.
  if (fault.content_length) response.content_length(*fault.content_length);
  boost::system::error_code ec;
  http::response_serializer<http::string_body> serializer(response);
  co_await http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::string& body = response.body();
  auto length = body.size();
  // The smaller limit wins: a 10 byte body with cut_after 3 and stall_after 5 sends 3 bytes.
  if (fault.cut_after) length = std::min<std::size_t>(length, *fault.cut_after);
  if (fault.stall_after) length = std::min<std::size_t>(length, *fault.stall_after);
  // Without a drip one step covers the whole length, so there is a single write. The minimum of 1
  // keeps the step above zero for an empty body.
  const std::size_t step = fault.drip.count() > 0 ? 1 : std::max<std::size_t>(length, 1);
  for (std::size_t at = 0; at < length && !ec; at += step) {
    if (fault.drip.count() > 0) co_await pause(socket, fault.drip);
    const auto size = std::min(step, length - at);
    co_await asio::async_write(socket, asio::buffer(body.data() + at, size),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // A cut needs nothing here, because the caller closes the connection once this returns.
  if (!ec && fault.stall_after) co_await hold_forever(socket);
}

platform::Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler) {
  // Lives across requests because a read can already pull in the start of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message only, so each request gets a new one, with the default
    // body size limit lifted.
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // The client closing, a broken connection and a malformed request all end the connection here,
    // unanswered and unrecorded.
    if (ec) co_return;
    const Request request = parser.release();
    // Taken once the whole request is read and before any scripted delay, so the delay does not
    // shift the recorded arrival.
    const std::int64_t arrival = steady_ns();
    const auto fault = handler->fault(request);
    if (fault && fault->delay.count() > 0) co_await pause(socket, fault->delay);
    if (fault && (fault->hang || fault->drop)) {
      // Recorded before the hold, which does not return; the empty status marks a request that got
      // no answer.
      handler->record(request, arrival, std::nullopt);
      if (fault->hang) co_await hold_forever(socket);
      co_return;
    }
    auto response = co_await handler->answer(request, fault);
    // Recorded before it goes out, so that a client holding the answer finds its request in the record.
    handler->record(request, arrival, response.result_int());
    const bool shaped = fault && fault->shapes_transmission();
    if (shaped) {
      co_await write_shaped(socket, response, *fault);
    } else {
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    }
    // After a shaped body the client may be unable to tell where the next answer would start, so
    // the connection is not reused.
    if (ec || shaped || !request.keep_alive() || !response.keep_alive()) co_return;
  }
}

platform::Awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // A detached coroutine per connection keeps a hung or slow one from blocking further accepts.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), handler), asio::detached);
  }
}

}  // namespace

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

platform::Result<tcp::acceptor> listen_on(asio::io_context& io, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  // Each step runs only if the earlier ones succeeded, so the message describes the first failure.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(platform::Error("listen: " + ec.message()));
  return acceptor;
}

platform::Result<tcp::acceptor> listen_on_loopback(asio::io_context& io) {
  return listen_on(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

platform::Result<tcp::endpoint> parse_listen_address(std::string_view text) {
  const auto invalid = [text] { return std::unexpected(platform::Error(fmt::format("invalid listen address \"{}\"", text))); };
  // The last colon is the separator, which leaves the colons of an IPv6 address in the host part.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits a port: "80x" leaves a rest and "65536" is out of
  // range, so both are refused.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) return invalid();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v6() != bracketed) return invalid();
  return tcp::endpoint(address, port);
}

void start_serving(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler) {
  // Fetched first, because the acceptor is moved into the coroutine in the next statement.
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(handler)), asio::detached);
}

}  // namespace kelvo::fakes::scripted_http
