#include "cri-proxy/forward/queued_call.hpp"

#include <string>
#include <utility>

#include "cri-proxy/forward/metadata.hpp"
#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::forward {

namespace log = platform::log;

void ForwardingQueue::close() {
  std::lock_guard lock(mutex);
  closed = true;
  queue->Shutdown();
}

QueuedCall::QueuedCall(ForwardingQueue& queue) : queue_(queue) {}

QueuedCall::~QueuedCall() {
  if (taken_) --queue_.calls;
}

void QueuedCall::await_next(ForwardingQueue& queue) {
  // A queue once shut down takes no further operation.
  std::lock_guard lock(queue.mutex);
  if (queue.closed) return;
  auto* call = new QueuedCall(queue);
  // Comes back once a call that arrived has ended, cancelled or not.
  call->served_.AsyncNotifyWhenDone(&call->ended_);
  queue.service.RequestCall(&call->served_, &call->stream_, queue.queue.get(), queue.queue.get(),
                            call->expect(call->arrived_));
}

void QueuedCall::run(void* tag, bool ok) {
  const Tag& step = *static_cast<Tag*>(tag);
  QueuedCall* call = step.call;
  (call->*step.step)(ok);
  call->release();
}

void* QueuedCall::expect(Tag& tag) {
  ++holds_;
  return &tag;
}

void QueuedCall::release() {
  if (--holds_ == 0) delete this;
}

void QueuedCall::arrived(bool ok) {
  // Not ok: the server is shutting down and no call came.
  if (!ok) return;
  taken_ = true;
  ++queue_.calls;
  ++queue_.unanswered;
  expect(ended_);
  await_next(queue_);
  method_ = find_method(served_.method());
  if (method_ == nullptr) return finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
  if (method_->streams_reply) log::info(kLogTarget, "get_container_events start");
  stream_.Read(&request_, expect(read_));
}

void QueuedCall::read(bool ok) {
  if (!ok) return finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
  if (auto refused = decode_limit_status(request_)) return finish(*refused);
  if (method_->streams_reply) return relay_events();
  if (const MethodHandler handler = find_handler(method_->path)) return handle(handler);
  if (!method_->log_name.empty()) {
    log_.emplace(method_->log_name, [this] { return request_text(*method_, request_); }, queue_.clock);
  }
  forward_request_metadata(served_, upstream_);
  reply_reader_ = queue_.containerd.PrepareUnaryCall(&upstream_, std::string(method_->path), request_,
                                                     queue_.queue.get());
  reply_reader_->StartCall();
  reply_reader_->Finish(&reply_, &status_, expect(answered_));
}

void QueuedCall::ended(bool) {
  if (!served_.IsCancelled()) return;
  // kubelet gave up: containerd's call goes too, and a handler where it stands.
  cancelled_ = true;
  upstream_.TryCancel();
  token_.cancel();
  if (method_ != nullptr && find_handler(method_->path) != nullptr) finish(::grpc::Status::CANCELLED);
}

void QueuedCall::answered(bool) {
  // kubelet gave up: the call is gone and nothing is logged for it.
  if (cancelled_) return finish(::grpc::Status::CANCELLED);
  Metadata fields = response_metadata(upstream_);
  if (status_.ok()) {
    if (auto refused = decode_limit_status(reply_)) {
      status_ = *refused;
      fields.clear();  // our status, not containerd's
    }
  }
  if (!status_.ok()) {
    if (log_) log_->err(status_, fields);
    for (const auto& [name, value] : fields) served_.AddTrailingMetadata(name, value);
    return finish(status_);
  }
  if (log_) log_->ok();
  const Claim claim = claim_finish();
  if (!claim) return;
  for (const auto& [name, value] : fields) served_.AddInitialMetadata(name, value);
  stream_.WriteAndFinish(reply_, ::grpc::WriteOptions(), ::grpc::Status::OK, expect(sent_));
}

// Whether kubelet took the answer changes nothing here.
void QueuedCall::sent(bool) {}

QueuedCall::Claim QueuedCall::claim_finish() {
  std::lock_guard lock(mutex_);
  return Claim(std::exchange(finished_, true) ? nullptr : &queue_.unanswered);
}

void QueuedCall::finish(const ::grpc::Status& status) {
  if (const Claim claim = claim_finish()) stream_.Finish(status, expect(sent_));
}

void QueuedCall::handle(MethodHandler handler) {
  if (cancelled_) return finish(::grpc::Status::CANCELLED);
  platform::async::spawn(queue_.executor, token_, std::string(method_->path),
                         run_handler(handler, Call(*method_, request_, served_), Hold(*this)));
}

platform::Awaitable<void> QueuedCall::run_handler(MethodHandler handler, Call call, Hold) {
  answer(co_await handler(queue_.state, call));
}

void QueuedCall::answer(Outcome outcome) {
  // Once claimed, the stream is this thread's alone.
  const Claim claim = claim_finish();
  if (!claim) return;
  if (!outcome) {
    for (const auto& [name, value] : outcome.error().metadata) served_.AddTrailingMetadata(name, value);
    return stream_.Finish(outcome.error().status, expect(sent_));
  }
  if (auto refused = encode_limit_status(outcome->message)) return stream_.Finish(*refused, expect(sent_));
  for (const auto& [name, value] : outcome->metadata) served_.AddInitialMetadata(name, value);
  reply_ = std::move(outcome->message);
  stream_.WriteAndFinish(reply_, ::grpc::WriteOptions(), ::grpc::Status::OK, expect(sent_));
}

void QueuedCall::relay_events() {
  if (cancelled_) return finish(::grpc::Status::CANCELLED);
  forward_request_metadata(served_, upstream_);
  ++holds_;  // until containerd's stream is done
  events_.emplace(*this);
  queue_.state.containerd.PrepareBidiStreamingCall(&upstream_, std::string(method_->path), ::grpc::StubOptions(),
                                                   &*events_);
  events_->StartWriteLast(&request_, ::grpc::WriteOptions());
  events_->StartRead(&event_);
  // Each next read is started once kubelet took the event, outside
  // containerd's reactions: the hold keeps containerd's end from finishing
  // the call in between. It goes once no further read will be started.
  events_->AddHold();
  events_->StartCall();
}

// containerd's head is not a sign of an accepted call: a refusal comes as a
// head that carries the status. The stream counts as opened with its first
// event or its normal end.
void QueuedCall::events_opened() {
  {
    std::lock_guard lock(mutex_);
    if (events_opened_) return;
    events_opened_ = true;
  }
  log::info(kLogTarget, "get_container_events stream opened");
}

void QueuedCall::Events::OnReadDone(bool ok) {
  if (!ok) return RemoveHold();  // OnDone brings the status
  call_.events_opened();
  if (auto refused = decode_limit_status(call_.event_)) {
    {
      std::lock_guard lock(call_.mutex_);
      call_.status_override_ = *refused;
    }
    call_.upstream_.TryCancel();
    return RemoveHold();
  }
  call_.stream_.Write(call_.event_, call_.expect(call_.event_sent_));
}

void QueuedCall::event_sent(bool ok) {
  if (ok) return events_->StartRead(&event_);
  upstream_.TryCancel();  // kubelet's side is gone
  events_->RemoveHold();
}

void QueuedCall::Events::OnDone(const ::grpc::Status& status) { call_.events_done(status); }

void QueuedCall::events_done(const ::grpc::Status& status) {
  if (status.ok()) events_opened();
  // The hold keeps this from coming while an event is being written.
  bool was_opened = false;
  ::grpc::Status final_status = status;
  {
    std::lock_guard lock(mutex_);
    was_opened = events_opened_;
    if (status_override_) final_status = *status_override_;
  }
  if (!was_opened && !status.ok()) {
    log::info(kLogTarget, "get_container_events err={}", status_text(status, trailer_fields(upstream_)));
  }
  finish(final_status);
  release();
}

}  // namespace kelvo::cri_proxy::forward
