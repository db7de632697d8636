#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <grpcpp/client_context.h>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "containerd/request_metadata.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/timeout.hpp"
#include "platform/grpc/unary.hpp"

namespace kelvo::containerd::detail {

// One unary containerd call on `connection` with its request metadata:
//   invoke(context, request, response, done) starts it on a fresh stub.
// A bad metadata value fails before anything is sent; a status other than OK
// is the error. A call still unanswered at the connection's metadata-call
// limit is cancelled and fails with DEADLINE_EXCEEDED.
template <class Response, class Request, class Invoke>
platform::Awaitable<Result<Response>> unary(const Connection& connection, std::string_view ns,
                                            std::optional<std::string_view> lease, const Request& request,
                                            Invoke invoke) {
  ::grpc::ClientContext context;
  if (auto attached = attach_request_metadata(context, ns, lease); !attached) {
    co_return std::unexpected(std::move(attached.error()));
  }
  const auto deadline = connection.limit(context, CallKind::Metadata);
  Response response;
  auto start = [&](std::function<void(::grpc::Status)> done) { invoke(context, request, response, std::move(done)); };
  const auto answered = co_await platform::async::with_deadline(connection.clock(), deadline,
                                                                platform::grpc::unary_call(context, std::move(start)));
  if (!answered) co_return std::unexpected(Error::deadline_exceeded());
  if (!answered->ok()) co_return std::unexpected(Error::from_status(*answered));
  co_return response;
}

}  // namespace kelvo::containerd::detail
