#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <grpcpp/support/client_callback.h>

#include "platform/grpc/detail/stream_bridge.hpp"

namespace kelvo::platform::grpc {

// A server-streaming call of a generated stub's async() interface, read from
// a coroutine:
//   ServerStreamReader<Request, Response> reader(std::move(request));
//   reader.context().AddMetadata(...);
//   reader.start(executor, stub, [&](auto& context, const auto& request, auto* reactor) {
//     stub->async()->Method(&context, &request, reactor);
//   });
//   while (auto message = co_await reader.read()) ...;
//   grpc::Status status = co_await reader.finish();
// Cancelling a waiting caller cancels the call; destroying the reader before
// finish() cancels an unfinished call.
template <class Request, class Response>
class ServerStreamReader {
  using Bridge = detail::StreamBridge<::grpc::ClientReadReactor<Response>, Response>;

 public:
  explicit ServerStreamReader(Request request) : bridge_(std::make_shared<Bridge>()), request_(std::move(request)) {}
  ~ServerStreamReader() { bridge_->abandon(); }
  ServerStreamReader(const ServerStreamReader&) = delete;
  ServerStreamReader& operator=(const ServerStreamReader&) = delete;

  ::grpc::ClientContext& context() { return bridge_->context(); }

  // `keep_alive` holds the channel (the stub does) until the call is over;
  // the bridge lets it go on `executor`.
  template <class Bind>
  void start(const boost::asio::any_io_executor& executor, std::shared_ptr<const void> keep_alive, Bind bind) {
    bind(bridge_->context(), request_, static_cast<::grpc::ClientReadReactor<Response>*>(bridge_.get()));
    bridge_->begin(bridge_, {Bridge::kReading}, executor, std::move(keep_alive));
  }

  Awaitable<std::optional<Response>> read() { return bridge_->read(); }
  Awaitable<::grpc::Status> finish() { return bridge_->finish(); }

 private:
  std::shared_ptr<Bridge> bridge_;
  Request request_;
};

}  // namespace kelvo::platform::grpc
