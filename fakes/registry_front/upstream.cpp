/*
 * Relays one request to an upstream server and hands back its answer. The connect, write and read
 * steps share one error code, and once it is set the remaining steps are skipped and the caller
 * gets a 502 with the error's text.
 */
#include "fakes/registry_front/upstream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace kelvo::fakes::registry_front {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using scripted_http::Response;

Response bad_gateway(const scripted_http::Request& request, const boost::system::error_code& ec) {
  Response response(http::status::bad_gateway, 11);
  response.keep_alive(request.keep_alive());
  response.body() = "upstream: " + ec.message();
  response.prepare_payload();
  return response;
}

}  // namespace

platform::Awaitable<Response> forward(scripted_http::Request request, asio::ip::tcp::endpoint upstream) {
  // Taken before the request is changed below: the client's wish is put back on the answer, while
  // the upstream is told to close after this one exchange.
  const bool keep_alive = request.keep_alive();
  request.erase(http::field::authorization);
  request.keep_alive(false);
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(upstream, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  http::response_parser<http::string_body> parser;
  // Beast's default limit would turn a large body into a read error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length with no body after it; without this the parser would
  // wait for those bytes.
  parser.skip(request.method() == http::verb::head);
  boost::beast::flat_buffer buffer;
  if (!ec) co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return bad_gateway(request, ec);
  auto response = parser.release();
  // The body is whole here: it goes on with its length, whatever framing the upstream chose.
  if (request.method() != http::verb::head) response.prepare_payload();
  response.keep_alive(keep_alive);
  co_return response;
}

}  // namespace kelvo::fakes::registry_front
