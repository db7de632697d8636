#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <grpcpp/support/client_callback.h>

#include "platform/grpc/detail/stream_bridge.hpp"

namespace kelvo::platform::grpc {

namespace detail {

template <class Request, class Response>
class BidiBridge : public StreamBridge<::grpc::ClientBidiReactor<Request, Response>, Response> {
  using Base = StreamBridge<::grpc::ClientBidiReactor<Request, Response>, Response>;

 public:
  Awaitable<bool> write(Request request) {
    outgoing_ = std::move(request);
    auto start = [this](std::function<void(bool)> done) {
      this->start_on(Base::kWriting, write_done_, std::move(done), [this] { this->StartWrite(&outgoing_); });
    };
    const bool ok = co_await await_callback<bool>(this->context(), std::move(start));
    if (!ok) this->release(Base::kWriting);
    co_return ok;
  }

  Awaitable<bool> writes_done() {
    auto start = [this](std::function<void(bool)> done) {
      this->start_on(Base::kWriting, write_done_, std::move(done), [this] { this->StartWritesDone(); });
    };
    const bool ok = co_await await_callback<bool>(this->context(), std::move(start));
    this->release(Base::kWriting);
    co_return ok;
  }

  // gRPC reactions.
  void OnWriteDone(bool ok) override { this->fire(write_done_, ok); }
  void OnWritesDoneDone(bool ok) override { this->fire(write_done_, ok); }

 private:
  Request outgoing_;
  std::function<void(bool)> write_done_;
};

}  // namespace detail

// A bidirectional-streaming call (a client stream of requests answered by a
// stream of responses) of a generated stub's async() interface, driven from
// coroutines: one may write while another reads.
//   BidiStream<Request, Response> stream;
//   stream.context().AddMetadata(...);
//   stream.start(executor, stub, [&](auto& context, auto* reactor) { stub->async()->Method(&context, reactor); });
//   co_await stream.write(request); ...; co_await stream.writes_done();
//   while (auto message = co_await stream.read()) ...;
//   grpc::Status status = co_await stream.finish();
// write() and writes_done() give false once the call can take no more
// requests. Cancelling a waiting caller cancels the call; destroying the
// stream before finish() cancels an unfinished call.
template <class Request, class Response>
class BidiStream {
  using Bridge = detail::BidiBridge<Request, Response>;

 public:
  BidiStream() : bridge_(std::make_shared<Bridge>()) {}
  ~BidiStream() { bridge_->abandon(); }
  BidiStream(const BidiStream&) = delete;
  BidiStream& operator=(const BidiStream&) = delete;

  ::grpc::ClientContext& context() { return bridge_->context(); }

  // `keep_alive` holds the channel (the stub does) until the call is over;
  // the bridge lets it go on `executor`.
  template <class Bind>
  void start(const boost::asio::any_io_executor& executor, std::shared_ptr<const void> keep_alive, Bind bind) {
    bind(bridge_->context(), static_cast<::grpc::ClientBidiReactor<Request, Response>*>(bridge_.get()));
    bridge_->begin(bridge_, {Bridge::kReading, Bridge::kWriting}, executor, std::move(keep_alive));
  }

  Awaitable<bool> write(Request request) { return bridge_->write(std::move(request)); }
  Awaitable<bool> writes_done() { return bridge_->writes_done(); }
  Awaitable<std::optional<Response>> read() { return bridge_->read(); }
  Awaitable<::grpc::Status> finish() { return bridge_->finish(); }

 private:
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace kelvo::platform::grpc
