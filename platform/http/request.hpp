#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/http/connection_info.hpp"
#include "platform/http/origin.hpp"
#include "platform/log/span.hpp"

namespace kelvo::platform::http {

struct Header {
  std::string name;
  std::string value;
};

// Header names compare ignoring ASCII case.
bool same_header_name(std::string_view a, std::string_view b);

// The first value of the header `name` in `headers`.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// A request body read piece by piece as it is sent: each call gives the
// next piece, none at its end.
using BodyReader = std::function<Awaitable<Result<std::optional<std::string>>>()>;

struct StreamedBody {
  BodyReader next;
  // Sent as Content-Length when known, and the pieces must add up to it;
  // otherwise HTTP/1.1 sends the body chunked.
  std::optional<std::uint64_t> length;
};

// One request. Host, Content-Length, Transfer-Encoding and Connection belong
// to the client and are refused here.
struct Request {
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}
  // To a URL its caller has parsed already (see make_target): it is not parsed again.
  Request(std::string method, Target&& target) : method(std::move(method)), target(std::move(target)) {}
  Request(const Request&) = default;
  Request(Request&&) = default;
  // Header values and the body may carry credentials: wiped as the request
  // goes. Not assignable, which would drop the old ones unwiped.
  ~Request();
  Request& operator=(const Request&) = delete;
  Request& operator=(Request&&) = delete;

  std::string method;
  std::string url;
  // Where the request goes once its URL is parsed; set from `url` when absent.
  std::optional<Target> target;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // A body sent as it is read, instead of `body`. It is read once, so a
  // redirect that would send it again is not followed.
  std::optional<StreamedBody> streamed_body;
  // Overrides the client's overall timeout for this request, from the send
  // to the end of the body.
  std::optional<async::Duration> overall_timeout;
  // Sees the connection chosen for the request, pooled or new.
  ConnectionCapture capture;
  // The caller's span, where opening a connection for the request writes.
  log::Span span;
};

}  // namespace kelvo::platform::http
