#include "cri-proxy/forward/queued_call.hpp"

#include "cri-proxy/forward/metadata.hpp"

namespace kelvo::cri_proxy::forward {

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
  --call->tags_out_;
  (call->*step.step)(ok);
  if (call->tags_out_ == 0) delete call;
}

void* QueuedCall::expect(Tag& tag) {
  ++tags_out_;
  return &tag;
}

void QueuedCall::arrived(bool ok) {
  // Not ok: the server is shutting down and no call came.
  if (!ok) return;
  taken_ = true;
  ++queue_.calls;
  expect(ended_);
  await_next(queue_);
  method_ = find_method(served_.method());
  if (method_ == nullptr) return finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
  stream_.Read(&request_, expect(read_));
}

void QueuedCall::read(bool ok) {
  if (!ok) return finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
  if (auto refused = decode_limit_status(request_)) return finish(*refused);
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
  // kubelet gave up: containerd's call goes too.
  cancelled_ = true;
  upstream_.TryCancel();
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
  for (const auto& [name, value] : fields) served_.AddInitialMetadata(name, value);
  stream_.WriteAndFinish(reply_, ::grpc::WriteOptions(), ::grpc::Status::OK, expect(sent_));
}

// Whether kubelet took the answer changes nothing here.
void QueuedCall::sent(bool) {}

void QueuedCall::finish(const ::grpc::Status& status) { stream_.Finish(status, expect(sent_)); }

}  // namespace kelvo::cri_proxy::forward
