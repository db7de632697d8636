#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/client_context.h>

#include "platform/async/asio.hpp"

namespace kelvo::platform::grpc {

namespace detail {

namespace asio = boost::asio;

// Starts one operation of gRPC's callback API and completes the awaiting
// handler on its own executor, which stays busy meanwhile so that a runtime
// without other work does not stop under the call. Cancelling the caller
// cancels the whole call.
template <class T, class Start>
class CallbackInitiation {
 public:
  CallbackInitiation(::grpc::ClientContext& context, Start start) : context_(&context), start_(std::move(start)) {}

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([context = context_](asio::cancellation_type) { context->TryCancel(); });
    auto pending = std::make_shared<Pending<Handler>>(std::move(handler));
    start_(std::function<void(T)>([pending](T value) {
      auto executor = pending->work.get_executor();
      asio::post(executor, [pending, value = std::move(value)]() mutable {
        // The slot's handler points at the caller's context, which may end with the call.
        asio::get_associated_cancellation_slot(pending->handler).clear();
        auto work = std::move(pending->work);
        std::move(pending->handler)(std::move(value));
      });
    }));
  }

 private:
  template <class Handler>
  struct Pending {
    explicit Pending(Handler h) : work(asio::make_work_guard(h)), handler(std::move(h)) {}

    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    Handler handler;
  };

  ::grpc::ClientContext* context_;
  Start start_;
};

}  // namespace detail

// Awaits one callback of gRPC: `start` receives the function to call, once,
// from any thread, with the outcome. `context` must outlive the operation.
template <class T, class Start>
Awaitable<T> await_callback(::grpc::ClientContext& context, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      detail::CallbackInitiation<T, Start>(context, std::move(start)), boost::asio::use_awaitable);
}

}  // namespace kelvo::platform::grpc
