#pragma once

#include <functional>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "platform/async/asio.hpp"
#include "platform/grpc/completion.hpp"

namespace kelvo::platform::grpc {

// One unary call of a generated stub's async() interface, awaited:
//   auto start = [&](std::function<void(grpc::Status)> done) {
//     stub.async()->Method(&context, &request, &response, std::move(done));
//   };
//   grpc::Status status = co_await unary_call(context, std::move(start));
// `context`, the request and the response must outlive the call.
template <class Start>
Awaitable<::grpc::Status> unary_call(::grpc::ClientContext& context, Start start) {
  return await_callback<::grpc::Status>(context, std::move(start));
}

}  // namespace kelvo::platform::grpc
