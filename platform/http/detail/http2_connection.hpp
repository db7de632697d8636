#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/connection_info.hpp"
#include "platform/http/failure.hpp"
#include "platform/http/request.hpp"
#include "platform/http/stream.hpp"

namespace kelvo::platform::http::detail {

struct Http2Core;
struct Http2StreamState;

// What a request sends on its stream: the pseudo-header values and the
// regular headers (any case; sent in lower case).
struct Http2RequestHead {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
};

// One request's stream, as its response reads it. Dropping it before the
// end of the body resets the stream (CANCEL).
class Http2Exchange {
 public:
  Http2Exchange(std::shared_ptr<Http2Core> core, std::shared_ptr<Http2StreamState> stream);
  Http2Exchange(const Http2Exchange&) = delete;
  Http2Exchange& operator=(const Http2Exchange&) = delete;
  ~Http2Exchange();

  // Adds to the request body; `end` is its last piece.
  Result<void> send_body(std::string bytes, bool end);
  // Completes once all the body given so far has been taken for sending.
  Awaitable<Result<void>> body_drained();

  // Completes once the final response head has arrived.
  Awaitable<Result<void>> head();
  // How a failure of the stream should be taken.
  FailureKind failure_kind() const;
  unsigned status() const;
  const std::vector<Header>& headers() const;
  std::optional<std::uint64_t> content_length() const;
  // True when the stream ended with its head: the response has no body.
  bool ended_at_head() const;

  // The body's next bytes, none at its end; what is taken is credited to
  // the peer's flow-control window.
  Awaitable<Result<std::optional<std::string>>> next_data();

 private:
  std::shared_ptr<Http2Core> core_;
  std::shared_ptr<Http2StreamState> stream_;
};

// An HTTP/2 client connection (libnghttp2): many requests' streams at once
// over one byte stream, read and written by tasks of its own. Destroying it
// ends them and closes the stream; exchanges still open keep what they need.
class Http2Connection {
 public:
  // Starts the session on `stream` (connection preface and SETTINGS),
  // its tasks on `executor`.
  static std::shared_ptr<Http2Connection> start(std::unique_ptr<Stream> stream,
                                                const boost::asio::any_io_executor& executor);
  explicit Http2Connection(std::shared_ptr<Http2Core> core) : core_(std::move(core)) {}
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  ~Http2Connection();

  // True while new streams may start: no GOAWAY, no failure, not poisoned.
  bool usable() const;
  // True while no stream is open.
  bool idle() const;
  ConnectionInfo info() const;
  const std::shared_ptr<std::atomic<bool>>& poisoned() const;

  // A new stream for `head`. With `body_follows`, the body comes through
  // send_body; otherwise the request has none.
  std::expected<std::unique_ptr<Http2Exchange>, Failure> open(const Http2RequestHead& head, bool body_follows);

 private:
  std::shared_ptr<Http2Core> core_;
};

}  // namespace kelvo::platform::http::detail
