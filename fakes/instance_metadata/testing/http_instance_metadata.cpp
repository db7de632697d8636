#include "fakes/instance_metadata/testing/http_instance_metadata.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "fakes/instance_metadata/server.hpp"
#include "platform/async/timeout.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::fakes::instance_metadata::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using platform::Error;
using platform::Result;

constexpr std::string_view kTokenTtlSeconds = "21600";

Result<http::response<http::string_body>> failed(std::string_view step, const boost::system::error_code& ec) {
  return std::unexpected(Error(fmt::format("{}: {}", step, ec.message())));
}

platform::Awaitable<Result<http::response<http::string_body>>> exchange(asio::ip::tcp::endpoint endpoint,
                                                                        http::request<http::string_body> request) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed("connect", ec);
  co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed("send", ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(socket, buffer, response, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed("receive", ec);
  co_return response;
}

}  // namespace

platform::Awaitable<Result<std::string>> HttpInstanceMetadata::request(bool token_request, std::string path) {
  http::request<http::string_body> message(token_request ? http::verb::put : http::verb::get, path, 11);
  message.set(http::field::host, endpoint_.address().to_string());
  if (token_request) {
    message.set(kTokenTtlHeader, kTokenTtlSeconds);
  } else {
    message.set(kTokenHeader, *token_);
  }
  message.prepare_payload();
  auto answered = co_await platform::async::with_timeout(*clock_, timeout_, exchange(endpoint_, std::move(message)));
  if (!answered) co_return std::unexpected(Error(fmt::format("{} timed out after {} ms", path, timeout_.count())));
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  auto& response = **answered;
  if (response.result_int() / 100 != 2) {
    co_return std::unexpected(Error(fmt::format("{} {}", response.result_int(), std::string(response.reason()))));
  }
  if (!shared_types::is_valid_utf8(response.body())) {
    co_return std::unexpected(Error(path + ": the answer is not valid UTF-8"));
  }
  co_return std::move(response.body());
}

platform::Awaitable<Result<std::string>> HttpInstanceMetadata::get(std::string path) {
  if (!token_) {
    auto token = co_await request(true, std::string(kTokenPath));
    if (!token) co_return std::unexpected(std::move(token.error()));
    token_ = std::move(*token);
  }
  co_return co_await request(false, std::move(path));
}

}  // namespace kelvo::fakes::instance_metadata::testing
