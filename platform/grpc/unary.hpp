#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "platform/async/asio.hpp"

namespace kelvo::shim::tools {

namespace detail {

namespace asio = boost::asio;

// Starts a call of gRPC's callback API and completes the awaiting handler on
// its own executor, which stays busy meanwhile so that a runtime without
// other work does not stop under the call. Cancelling the caller cancels the call.
template <class Start>
class UnaryInitiation {
 public:
  UnaryInitiation(grpc::ClientContext& context, Start start) : context_(&context), start_(std::move(start)) {}

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([context = context_](asio::cancellation_type) { context->TryCancel(); });
    auto pending = std::make_shared<Pending<Handler>>(std::move(handler));
    start_([pending](grpc::Status status) {
      auto executor = pending->work.get_executor();
      asio::post(executor, [pending, status = std::move(status)]() mutable {
        // The slot's handler points at the caller's context, which ends with the call.
        asio::get_associated_cancellation_slot(pending->handler).clear();
        auto work = std::move(pending->work);
        std::move(pending->handler)(std::move(status));
      });
    });
  }

 private:
  template <class Handler>
  struct Pending {
    explicit Pending(Handler h) : work(asio::make_work_guard(h)), handler(std::move(h)) {}

    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    Handler handler;
  };

  grpc::ClientContext* context_;
  Start start_;
};

}  // namespace detail

// One unary call of a generated stub's async() interface, awaited:
//   auto start = [&](std::function<void(grpc::Status)> done) {
//     stub.async()->Method(&context, &request, &response, std::move(done));
//   };
//   grpc::Status status = co_await unary_call(context, std::move(start));
// `context`, the request and the response must outlive the call.
template <class Start>
platform::Awaitable<grpc::Status> unary_call(grpc::ClientContext& context, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(grpc::Status)>(
      detail::UnaryInitiation<Start>(context, std::move(start)), boost::asio::use_awaitable);
}

}  // namespace kelvo::shim::tools
