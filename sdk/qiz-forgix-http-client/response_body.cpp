#include "sdk/qiz-forgix-http-client/response_body.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/async/recycled.hpp"
#include "platform/bytes/bytes.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace asio = boost::asio;
namespace http = kelvo::platform::http;
using kelvo::platform::Awaitable;
using kelvo::platform::Result;

// Shared by the stream and its read in flight, which may outlive it.
struct ReadState {
  explicit ReadState(http::Response response) : response(std::move(response)) {}

  http::Response response;
  std::mutex mutex;
  bool reading = false;
  std::optional<Result<std::optional<std::string>>> ready;
  types::Waker waker;
  asio::cancellation_signal cancel;  // used on the executor only
};

Awaitable<void> read_frame(std::shared_ptr<ReadState> state) {
  auto frame = co_await state->response.next_frame();
  types::Waker waker;
  {
    std::lock_guard lock(state->mutex);
    state->ready = std::move(frame);
    state->reading = false;
    waker = std::move(state->waker);
  }
  if (waker) waker();
}

// One for every response, its memory from the io thread's cache.
class ResponseBodyStream final : public types::BodyStream, public kelvo::platform::async::RecycledNew {
 public:
  ResponseBodyStream(http::Response response, asio::any_io_executor executor)
      : response_(std::move(response)), executor_(std::move(executor)) {}

  // A read in flight is cancelled; without one (a body read to its end, or
  // never read) there is nothing to cancel and no handler to queue.
  ~ResponseBodyStream() override {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->reading) return;
    }
    asio::post(executor_, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
  }

  // BodyStream
  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override {
    if (ended_) return types::EndOfStream{};
    if (!state_) {
      // Bytes already here need no read, nor a state to share with one: a
      // small body mostly arrives with its head.
      if (auto ready = response_->ready_frame()) return take(std::move(*ready));
      state_ = std::make_shared<ReadState>(std::move(*response_));
      response_.reset();
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ready) return take_ready();
      if (!state_->reading) {
        // Bytes already here need no read (no read is running to touch the response).
        state_->ready = state_->response.ready_frame();
        if (state_->ready) return take_ready();
      }
      state_->waker = waker;
      if (state_->reading) return types::Pending{};
      state_->reading = true;
    }
    // Outside the lock: the read may finish before co_spawn returns. The
    // task's cancellation state lives in the state's signal, which its
    // completion keeps until the task has ended.
    asio::co_spawn(executor_, read_frame(state_),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr) {}));
    return types::Pending{};
  }

  bool is_end_stream() const override { return ended_; }

 private:
  // The frame read last; the state's lock is held.
  types::Poll<types::Frame> take_ready() {
    auto frame = std::move(*state_->ready);
    state_->ready.reset();
    return take(std::move(frame));
  }

  types::Poll<types::Frame> take(Result<std::optional<std::string>> frame) {
    if (!frame) return types::box_error(frame.error());
    if (!*frame) {
      ended_ = true;
      return types::EndOfStream{};
    }
    return types::Frame{kelvo::platform::bytes::Bytes(std::move(**frame))};
  }

  // The response until a read has to wait for it; then it moves into the
  // state that read shares with the stream.
  std::optional<http::Response> response_;
  std::shared_ptr<ReadState> state_;
  asio::any_io_executor executor_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<types::BodyStream> response_body_stream(http::Response response, asio::any_io_executor executor) {
  return std::make_unique<ResponseBodyStream>(std::move(response), std::move(executor));
}

}  // namespace qiz::forgix::http_client
