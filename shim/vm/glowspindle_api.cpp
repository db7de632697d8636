/*
 * Carries one JSON request to the monitor over a Unix socket and turns the reply into text or a
 * VmError. api_request connects, checks the method and target, writes the request, then reads the
 * header and the body in separate steps under size limits. Each transport step passes its error
 * code through failure_text, which words it or, on cancellation, throws. put is a thin wrapper
 * that keeps only success or failure.
 */
#include "shim/vm/glowspindle_api.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "platform/http/status_text.hpp"
#include "platform/socket/stream_connect.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::vm {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Cancellation ends the caller's task as every other wait does, instead of
// turning into an API failure.
std::string failure_text(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // Beast's own messages for the two limits do not give the size, so the text names it: 16384
  // bytes for the header, 262144 for the body.
  if (ec == http::error::header_limit) return fmt::format("reply header larger than {} bytes", kMaxReplyHeaderBytes);
  if (ec == http::error::body_limit) return fmt::format("reply body larger than {} bytes", kMaxReplyBodyBytes);
  return platform::os_error_text(ec);
}

// Takes unsigned char because isalnum is undefined for negative values. Empty text passes, so both
// callers check separately that there is something to test.
bool is_alnum_or_one_of(std::string_view text, std::string_view symbols) {
  return std::ranges::all_of(text, [&](unsigned char c) {
    return std::isalnum(c) != 0 || symbols.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// An HTTP token (RFC 9110 tchar).
bool is_valid_method(std::string_view method) {
  // Spaces and line breaks are outside the set; either would alter the request line.
  return !method.empty() && is_alnum_or_one_of(method, "!#$%&'*+-.^_`|~");
}

// An absolute path with an optional query, in URI characters only.
bool is_valid_origin_form(std::string_view target) {
  // "/drives/image_0" passes. "drives/image_0" fails for want of the slash, and a '#' or a space
  // fails anywhere.
  return target.starts_with('/') && is_alnum_or_one_of(target, "-._~!$&'()*+,;=:@/?%");
}

}  // namespace

platform::Awaitable<std::expected<std::string, VmError>> api_request(std::filesystem::path socket_path,
                                                                     std::string method, std::string path,
                                                                     std::string body) {
  auto connected =
      co_await platform::socket::connect_unix_stream(co_await asio::this_coro::executor, socket_path.native());
  if (!connected) co_return std::unexpected(VmError::http("connect to socket: " + failure_text(connected.error())));
  auto socket = std::move(*connected);
  error_code ec;

  // Beast writes whatever it is given, so the checks an HTTP client library
  // makes when it builds a request are made here.
  if (!is_valid_method(method)) co_return std::unexpected(VmError::http("build request: invalid HTTP method"));
  if (!is_valid_origin_form(path)) co_return std::unexpected(VmError::http("build request: invalid URI"));
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(path);
  // Beast's encoding of HTTP/1.1: major version times ten plus minor.
  request.version(11);
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Must follow the body assignment, since it measures the stored body; the body parameter has
  // been moved from by then.
  request.content_length(request.body().size());

  co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(VmError::http("send request: " + failure_text(ec)));
  // Reading the header may also pull in the first body bytes. They stay in this buffer, so both
  // reads must share it.
  boost::beast::flat_buffer buffer;
  // The monitor runs as the sandbox's user: what it sends is bounded.
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxReplyHeaderBytes);
  parser.body_limit(kMaxReplyBodyBytes);
  // Reading the header by itself lets a failure before any complete header count as a send
  // failure, and a later one as a read failure.
  co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(VmError::http("send request: " + failure_text(ec)));
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(VmError::http("read response: " + failure_text(ec)));

  const unsigned status = parser.get().result_int();
  std::string text = shared_types::lossy_utf8(parser.get().body());
  if (status >= 200 && status <= 299) co_return text;
  // A refused PUT gives, for example, "PUT /drives/image_0: 400 Bad Request - no". The request
  // holds copies of method and path, so both are still intact here.
  co_return std::unexpected(VmError::api(fmt::format("{} {}: {} - {}", method, path, status_text(status), text)));
}

platform::Awaitable<std::expected<void, VmError>> put(std::filesystem::path socket_path, std::string path,
                                                      std::string body) {
  auto reply = co_await api_request(std::move(socket_path), "PUT", std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, VmError>{};
}

}  // namespace kelvo::shim::vm
