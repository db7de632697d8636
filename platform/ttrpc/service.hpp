#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/ttrpc/call_options.hpp"
#include "platform/ttrpc/error.hpp"
#include "platform/ttrpc/frame.hpp"

namespace kelvo::platform::ttrpc {

// What a handler knows about the call it serves.
struct RequestContext {
  std::string service;
  std::string method;
  Metadata metadata;
  // The caller's time limit as sent, and the deadline it gives from receipt;
  // zero or less: none. At the deadline the server abandons the handler and
  // answers DEADLINE_EXCEEDED "timeout".
  std::chrono::nanoseconds timeout{0};
  std::optional<async::TimePoint> deadline;
  // Cancelled when the connection ends, the server stops or the deadline passes.
  async::CancellationToken cancelled;

  // The values sent under `key`, in order.
  std::vector<std::string_view> metadata_values(std::string_view key) const;
};

// The server's end of a streaming call.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // The next encoded message from the client; nullopt once it has closed its side.
  virtual Awaitable<TtrpcResult<std::optional<std::string>>> recv() = 0;

  // Sends one encoded message to the client.
  virtual Awaitable<TtrpcResult<void>> send(std::string message) = 0;
  // Sends one encoded message that the caller may send again: it is written as it is, not copied.
  virtual Awaitable<TtrpcResult<void>> send(SharedPayload message) = 0;
};

template <class T>
using HandlerResult = std::expected<T, Status>;

using UnaryHandler = std::function<Awaitable<HandlerResult<std::string>>(const RequestContext&, std::string request)>;
// Many requests, one reply.
using ClientStreamingHandler = std::function<Awaitable<HandlerResult<std::string>>(const RequestContext&, ServerStream&)>;
// The server streams its replies (server-streaming and bidirectional calls);
// success ends the stream, a status ends it with that status.
using StreamingHandler = std::function<Awaitable<HandlerResult<void>>(const RequestContext&, ServerStream&)>;

// A service's method table, registered with a Server under the service's full name.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  Service& unary(std::string method, UnaryHandler handler);
  Service& client_streaming(std::string method, ClientStreamingHandler handler);
  Service& server_streaming(std::string method, StreamingHandler handler);
  Service& bidirectional(std::string method, StreamingHandler handler);

  const std::string& name() const { return name_; }

  struct Method {
    StreamKind kind;  // ignored for unary methods
    std::variant<UnaryHandler, ClientStreamingHandler, StreamingHandler> handler;
  };
  const Method* find(const std::string& method) const;

 private:
  std::string name_;
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace kelvo::platform::ttrpc
