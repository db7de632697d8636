#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/detail/connection_pool.hpp"
#include "platform/http/detail/response_parser.hpp"
#include "platform/http/detail/response_source.hpp"
#include "platform/http/detail/timing.hpp"
#include "platform/http/failure.hpp"
#include "platform/http/origin.hpp"
#include "platform/http/stream.hpp"

namespace kelvo::platform::http::detail {

// One HTTP/1.1 exchange on one connection, from the head to the end of the body.
struct ResponseState final : ResponseSource {
  ResponseState(std::shared_ptr<ConnectionPool> pool, PoolKey key, PooledConnection connection, StepWatch& watch,
                std::string method, const boost::urls::url& url);

  // The head is read by its exchange's send, which awaits each read itself
  // rather than through a coroutine of the response's: a frame less.
  // Whether what has been read holds the whole head.
  Result<bool> head_parsed();
  // Takes in the whole head: a response without a body is then finished at once.
  Result<void> head_complete();
  // Where the next read from the connection goes.
  std::span<char> read_space();
  // Takes in what a read into read_space() gave (its end goes to the parser
  // as such). The reads are awaited where they are needed rather than in a
  // coroutine of their own: a frame less per read.
  Result<void> took(Result<std::size_t> got);

  using SocketRead = std::tuple<boost::system::error_code, std::size_t>;
  // The connection's plain socket, if it is one: its reads are then Asio's
  // own, read_socket() into read_space(), with no coroutine of the stream's
  // around them, and took_from_socket() takes in what they gave.
  boost::asio::ip::tcp::socket* socket() const { return stream->plain_socket(); }
  Awaitable<SocketRead> read_socket(boost::asio::ip::tcp::socket& socket);
  Result<void> took_from_socket(const SocketRead& read);

  // ResponseSource
  unsigned status() const override { return parser.status(); }
  const std::vector<Header>& headers() const override { return parser.headers(); }
  std::optional<std::string_view> header(std::string_view name) const override { return parser.header(name); }
  ResponseHead take_head() override { return parser.take_head(); }
  Awaitable<Result<std::optional<std::string>>> next_frame() override;
  std::optional<Result<std::optional<std::string>>> ready_frame() override;

  std::shared_ptr<ConnectionPool> pool;
  PoolKey key;
  std::unique_ptr<Stream> stream;  // null once returned to the pool or closed
  std::shared_ptr<std::atomic<bool>> poisoned;
  ResponseParser parser;
  boost::beast::flat_buffer buffer;
  std::string request_bytes;  // what the exchange sends
  bool peer_closed = false;
  bool finished = false;
  std::optional<Error> failure;
  FailureKind failure_kind = FailureKind::Io;

 private:
  // Feeds what is buffered to the parser until it wants more or is done
  // (with the head, when `head_only`).
  Result<void> parse_buffered(bool head_only);
  Result<void> finish();
  Error fail(Error error, FailureKind kind);
};

}  // namespace kelvo::platform::http::detail
