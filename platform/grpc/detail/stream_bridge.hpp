#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "platform/async/asio.hpp"
#include "platform/grpc/completion.hpp"

namespace kelvo::platform::grpc::detail {

// What the stream reactors share: the call's context, the message being
// read, the final status and the holds that keep gRPC from finishing the
// call (and freeing it) while the Asio side may still start an operation.
// `Base` is gRPC's reactor class (ClientReadReactor or ClientBidiReactor).
template <class Base, class Response>
class StreamBridge : public Base {
 public:
  // Which side of the call a hold is for.
  enum Side { kReading = 0, kWriting = 1 };

  ::grpc::ClientContext& context() { return context_; }

  // Takes a hold per side in `sides`, then starts the call. The bridge keeps
  // itself and `keep_alive` (what holds the channel, such as the stub) until
  // gRPC is done with the call, and lets them go on `executor`: a channel
  // must outlive its calls, and its last reference must not be dropped on
  // one of gRPC's own callback threads. Until then `executor` counts the call
  // as work, so its context neither runs out of work nor should be destroyed
  // under a call the Asio side has abandoned.
  void begin(std::shared_ptr<StreamBridge> self, std::initializer_list<Side> sides,
             boost::asio::any_io_executor executor, std::shared_ptr<const void> keep_alive) {
    {
      std::lock_guard lock(mutex_);
      self_ = std::move(self);
      executor_ = boost::asio::prefer(std::move(executor), boost::asio::execution::outstanding_work.tracked);
      keep_alive_ = std::move(keep_alive);
      for (const Side side : sides) held_[side] = true;
    }
    this->AddMultipleHolds(static_cast<int>(sides.size()));
    this->StartCall();
  }

  // The next message, or nothing once the stream has ended (then finish()).
  Awaitable<std::optional<Response>> read() {
    auto start = [this](std::function<void(bool)> done) {
      start_on(kReading, read_done_, std::move(done), [this] { this->StartRead(&incoming_); });
    };
    const bool ok = co_await await_callback<bool>(context_, std::move(start));
    if (!ok) {
      release(kReading);
      co_return std::nullopt;
    }
    co_return std::move(incoming_);
  }

  // The call's status once gRPC has finished it; the Asio side starts nothing more.
  Awaitable<::grpc::Status> finish() {
    auto start = [this](std::function<void(::grpc::Status)> done) {
      std::unique_lock lock(mutex_);
      if (status_) {
        auto status = *status_;
        lock.unlock();
        done(std::move(status));
        return;
      }
      done_ = std::move(done);
      lock.unlock();
      release_all();
    };
    co_return co_await await_callback<::grpc::Status>(context_, std::move(start));
  }

  // The Asio side went away early: cancel the call and let gRPC finish it.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
    }
    context_.TryCancel();
    release_all();
  }

  // gRPC reactions.
  void OnReadDone(bool ok) override { fire(read_done_, ok); }
  void OnDone(const ::grpc::Status& status) override {
    std::function<void(::grpc::Status)> done;
    std::shared_ptr<StreamBridge> self;
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      status_ = status;
      done = std::move(done_);
      self = std::move(self_);
      executor = std::move(executor_);
    }
    // Posted before the caller learns the status: once it has, its context
    // may end at any moment.
    boost::asio::post(executor, [self = std::move(self)]() mutable { self.reset(); });
    executor = {};  // the posted release holds the work now
    // The bridge may be gone from here on.
    if (done) done(status);
  }

 protected:
  // Starts an operation of `side` with `begin`, or reports failure at once
  // when that side is over; `slot` receives the completion.
  template <class Begin>
  void start_on(Side side, std::function<void(bool)>& slot, std::function<void(bool)> done, Begin begin) {
    {
      std::lock_guard lock(mutex_);
      if (finished_ || !held_[side]) {
        done(false);
        return;
      }
      slot = std::move(done);
    }
    begin();
  }

  void fire(std::function<void(bool)>& slot, bool ok) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(slot);
    }
    if (done) done(ok);
  }

  void release(Side side) {
    {
      std::lock_guard lock(mutex_);
      if (!held_[side]) return;
      held_[side] = false;
    }
    this->RemoveHold();
  }

  void release_all() {
    release(kReading);
    release(kWriting);
  }

 private:
  std::mutex mutex_;
  ::grpc::ClientContext context_;
  Response incoming_;
  std::function<void(bool)> read_done_;
  std::function<void(::grpc::Status)> done_;
  std::optional<::grpc::Status> status_;
  bool finished_ = false;
  bool held_[2] = {false, false};
  std::shared_ptr<StreamBridge> self_;
  boost::asio::any_io_executor executor_;  // tracks the call as work
  std::shared_ptr<const void> keep_alive_;
};

}  // namespace kelvo::platform::grpc::detail
