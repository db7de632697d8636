/*
 * Accepts connections on a Unix socket and runs one coroutine for each, which reads requests,
 * records them and answers until the peer or the script ends it. A caller first gets an acceptor
 * from listen_at and then hands it to start_serving, which only queues the accept loop, so nothing
 * is accepted until the executor's context runs. The script travels by value into the coroutines,
 * so they share no state through it.
 */
#include "fakes/vm_monitor/server.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "fakes/vm_monitor/configuration.hpp"
#include "fakes/vm_monitor/record.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::fakes::vm_monitor {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
using Request = http::request<http::string_body>;

void record_request(unsigned connection, const Request& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  // An array of pairs, unlike an object, keeps repeated header names and their order of arrival.
  for (const auto& field : request) {
    headers.push_back(nlohmann::ordered_json::array({std::string(field.name_string()), std::string(field.value())}));
  }
  nlohmann::ordered_json line;
  line["event"] = "request";
  line["connection"] = connection;
  line["method"] = std::string(request.method_string());
  line["path"] = std::string(request.target());
  line["headers"] = std::move(headers);
  line["body"] = request.body();
  // A failed record is only reported, and the request is still answered.
  if (auto recorded = append_record(line); !recorded) {
    fmt::print(stderr, "glowspindle: record: {}\n", recorded.error().to_string());
  }
}

http::response<http::string_body> reply_to(const asio::any_io_executor& executor, const Request& request,
                                           const Script& script) {
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(request.keep_alive());
  // The scripted reply wins over configuration: with "/vsock" scripted, a PUT to it gets that
  // reply and starts no relay.
  if (script.reply && request.target() == script.reply->path) {
    response.result(script.reply->status);
    response.body() = script.reply->body;
  } else if (request.method() == http::verb::put || request.method() == http::verb::patch) {
    if (auto fault = apply_configuration(executor, request, script)) {
      response.result(http::status::bad_request);
      response.body() = nlohmann::json{{"fault_message", *fault}}.dump();
    } else {
      response.result(http::status::no_content);
    }
  } else {
    response.result(http::status::method_not_allowed);
  }
  // Derives the length header from the status and body, so it has to follow both.
  response.prepare_payload();
  return response;
}

platform::Awaitable<void> serve_connection(Socket socket, unsigned connection, Script script) {
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next round must find here.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    // Lifts Beast's default limit on body size, so that large requests are recorded whole.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Request request = parser.release();
    record_request(connection, request);
    // Comes after recording, so a test can still see the request that went unanswered.
    if (script.mode == Mode::Close) co_return;
    auto response = reply_to(socket.get_executor(), request, script);
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !request.keep_alive()) co_return;
  }
}

platform::Awaitable<void> accept_loop(Acceptor acceptor, Script script) {
  std::vector<Socket> hung;  // held open, never read
  for (unsigned connection = 1;; ++connection) {
    Socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    if (script.mode == Mode::Hang) {
      hung.push_back(std::move(socket));
      // Lets a test act once a call is in flight instead of guessing with a sleep.
      fmt::print("accepted {}\n", connection);
      std::fflush(stdout);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), connection, script), asio::detached);
  }
}

}  // namespace

platform::Result<Acceptor> listen_at(const asio::any_io_executor& executor, const std::string& path) {
  const std::string temporary = fmt::format("{}.tmp-{}", path, ::getpid());
  // The temporary name is the one bound, so it must fit with its terminating null. With a sun_path
  // of 108 bytes and process id 4242, the suffix takes 9 bytes and leaves 98 for the path.
  if (temporary.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(platform::Error("socket path too long: " + temporary));
  }
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(temporary), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(platform::Error("listen on " + temporary + ": " + ec.message()));
  std::error_code renamed;
  // Renaming moves only the name, so the socket goes on listening, and a file already at the path
  // is replaced.
  std::filesystem::rename(temporary, path, renamed);
  if (renamed)
    return std::unexpected(platform::Error("rename " + temporary + " to " + path + ": " + renamed.message()));
  return acceptor;
}

void start_serving(Acceptor acceptor, Script script) {
  // Fetched before the move below, since the order in which call arguments are evaluated is
  // unspecified.
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(script)), asio::detached);
}

}  // namespace kelvo::fakes::vm_monitor
