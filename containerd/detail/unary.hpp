#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <grpcpp/client_context.h>

#include "containerd/error.hpp"
#include "containerd/request_metadata.hpp"
#include "platform/async/asio.hpp"
#include "platform/grpc/unary.hpp"

namespace kelvo::containerd::detail {

// One unary containerd call with its request metadata:
//   invoke(context, request, response, done) starts it on a fresh stub.
// A bad metadata value fails before anything is sent; a status other than OK
// is the error.
template <class Response, class Request, class Invoke>
platform::Awaitable<Result<Response>> unary(std::string_view ns, std::optional<std::string_view> lease,
                                            const Request& request, Invoke invoke) {
  ::grpc::ClientContext context;
  if (auto attached = attach_request_metadata(context, ns, lease); !attached) {
    co_return std::unexpected(std::move(attached.error()));
  }
  Response response;
  auto start = [&](std::function<void(::grpc::Status)> done) { invoke(context, request, response, std::move(done)); };
  const ::grpc::Status status = co_await platform::grpc::unary_call(context, std::move(start));
  if (!status.ok()) co_return std::unexpected(Error::from_status(status));
  co_return response;
}

}  // namespace kelvo::containerd::detail
