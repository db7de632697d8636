#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "cri-proxy/forward/call.hpp"
#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/handlers.hpp"
#include "cri-proxy/forward/methods.hpp"
#include "cri-proxy/forward/proxy_state.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::cri_proxy::forward {

// One completion queue of the proxy and what the calls served on it share.
// A plain call's served and containerd sides both complete on it, so one
// thread runs all of its steps.
struct ForwardingQueue {
  ForwardingQueue(::grpc::AsyncGenericService& service, ::grpc::GenericStub& containerd, ProxyState& state,
                  boost::asio::any_io_executor executor, const platform::async::Clock& clock,
                  std::unique_ptr<::grpc::ServerCompletionQueue> queue, std::atomic<std::size_t>& calls,
                  std::atomic<std::size_t>& unanswered)
      : service(service),
        containerd(containerd),
        state(state),
        executor(std::move(executor)),
        clock(clock),
        queue(std::move(queue)),
        calls(calls),
        unanswered(unanswered) {}

  // Shuts the queue down: no call waits on it afterwards.
  void close();

  ::grpc::AsyncGenericService& service;
  ::grpc::GenericStub& containerd;  // the plain forward's connection
  ProxyState& state;                // the handlers' and the event stream's
  boost::asio::any_io_executor executor;
  const platform::async::Clock& clock;
  const std::unique_ptr<::grpc::ServerCompletionQueue> queue;
  std::atomic<std::size_t>& calls;  // calls taken and not yet freed, over every queue
  // Calls taken whose answer or status has not been sent off yet, over every
  // queue: they may still start operations on a queue. Notified at zero.
  std::atomic<std::size_t>& unanswered;
  std::mutex mutex;                 // orders waiting for a call against close()
  bool closed = false;
};

// One served call. A plain forward: the request's bytes as they arrived, its
// metadata and deadline to the method of the same path on containerd;
// containerd's reply bytes, header and trailer fields, or its status, back.
// A method with a handler: the handler runs as a task of its own on the
// queue's executor, cancelled where it stands when kubelet cancels the call
// or its deadline passes. GetContainerEvents: containerd's event stream
// relayed one event per write, nothing buffered, its final status kubelet's;
// containerd's response fields are not passed on. A method the proxy does
// not serve is UNIMPLEMENTED. Deletes itself once nothing holds it: gRPC
// none of its tags, no handler task, no containerd stream.
class QueuedCall {
 public:
  // Waits on `queue` for the next call; nothing once the queue is closed.
  static void await_next(ForwardingQueue& queue);

  // Runs the step `tag` names, whose operation ended with `ok`.
  static void run(void* tag, bool ok);

  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;

 private:
  // A step of the call, handed to gRPC as a completion-queue tag.
  struct Tag {
    QueuedCall* call;
    void (QueuedCall::*step)(bool ok);
  };

  // Holds the call alive for a handler task: released with the task's
  // frame, also when the task never starts.
  class Hold {
   public:
    explicit Hold(QueuedCall& call) : call_(&call) { ++call.holds_; }
    Hold(Hold&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (call_ != nullptr) call_->release();
    }

   private:
    QueuedCall* call_;
  };

  // containerd's event stream.
  class Events final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    explicit Events(QueuedCall& call) : call_(call) {}
    void OnReadDone(bool ok) override;
    void OnDone(const ::grpc::Status& status) override;

   private:
    QueuedCall& call_;
  };

  explicit QueuedCall(ForwardingQueue& queue);
  ~QueuedCall();

  void arrived(bool ok);
  void read(bool ok);
  void answered(bool ok);
  void sent(bool ok);
  void ended(bool ok);
  void event_sent(bool ok);

  void handle(MethodHandler handler);
  platform::Awaitable<void> run_handler(MethodHandler handler, Call call, Hold hold);
  // Sends the handler's outcome, unless the call has ended already.
  void answer(Outcome outcome);

  void relay_events();
  void events_opened();
  void events_done(const ::grpc::Status& status);

  // Hands `tag` to gRPC: the call lives until it comes back.
  void* expect(Tag& tag);
  // The call's one answer or status, claimed; counted as sent off once the
  // claim goes, after its operation has started.
  class Claim {
   public:
    explicit Claim(std::atomic<std::size_t>* unanswered) : unanswered_(unanswered) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (unanswered_ != nullptr && --*unanswered_ == 0) unanswered_->notify_all();
    }
    explicit operator bool() const { return unanswered_ != nullptr; }

   private:
    std::atomic<std::size_t>* unanswered_;
  };
  // Empty once claimed before.
  Claim claim_finish();
  // Finishes with `status` unless the call has been answered or finished.
  void finish(const ::grpc::Status& status);
  void release();

  ForwardingQueue& queue_;
  Tag arrived_{this, &QueuedCall::arrived};
  Tag read_{this, &QueuedCall::read};
  Tag answered_{this, &QueuedCall::answered};
  Tag sent_{this, &QueuedCall::sent};
  Tag ended_{this, &QueuedCall::ended};
  Tag event_sent_{this, &QueuedCall::event_sent};
  std::atomic<int> holds_ = 0;  // tags out, handler task, containerd stream
  bool taken_ = false;          // a call arrived

  ::grpc::GenericServerContext served_;
  ::grpc::GenericServerAsyncReaderWriter stream_{&served_};
  const Method* method_ = nullptr;
  ::grpc::ByteBuffer request_;
  std::optional<CallLog> log_;

  ::grpc::ClientContext upstream_;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reply_reader_;
  ::grpc::ByteBuffer reply_;
  ::grpc::Status status_;
  bool cancelled_ = false;

  platform::async::CancellationToken token_;  // the handler task's
  std::optional<Events> events_;
  ::grpc::ByteBuffer event_;

  std::mutex mutex_;  // between the queue's thread, the handler task and containerd's stream
  bool finished_ = false;  // the call's answer or status is claimed
  bool events_opened_ = false;
  std::optional<::grpc::Status> status_override_;  // set when we end the event stream ourselves
};

}  // namespace kelvo::cri_proxy::forward
