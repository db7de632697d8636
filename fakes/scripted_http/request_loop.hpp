#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/scripted_http/fault.hpp"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

// The request loop of an HTTP/1.1 stand-in: requests read one after another
// on each connection, the scripted fault played, each request recorded.
namespace kelvo::fakes::scripted_http {

struct Handler {
  // The fault scripted for a request, if any.
  std::function<std::optional<Fault>(const Request&)> fault;
  // The answer to a request; answer faults are the handler's to apply.
  std::function<platform::Awaitable<Response>(const Request&, const std::optional<Fault>&)> answer;
  // Called once per request, before its answer goes out, with its arrival
  // time (steady clock, nanoseconds) and the answer's status, none when it gets no answer.
  std::function<void(const Request&, std::int64_t arrival_ns, std::optional<unsigned> status)> record;
};

// Serves on `acceptor` until the process ends. Delays, hangs, drops and the
// shape of the body on the wire (announced length, drip, cut, stall) are
// played here; a connection whose body was shaped is closed after it.
void start_serving(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Handler> handler);

std::int64_t steady_ns();

// An acceptor listening on 127.0.0.1 on a free port.
platform::Result<boost::asio::ip::tcp::acceptor> listen_on_loopback(boost::asio::io_context& io);

// An acceptor listening on `endpoint` (port 0: a free one).
platform::Result<boost::asio::ip::tcp::acceptor> listen_on(boost::asio::io_context& io,
                                                           const boost::asio::ip::tcp::endpoint& endpoint);

// "ADDRESS:PORT", with an IPv6 address in brackets ("[fd00::1]:80").
platform::Result<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace kelvo::fakes::scripted_http
