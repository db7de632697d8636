#include "cri-proxy/forward/event_relay.hpp"

#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/metadata.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::forward {

namespace log = platform::log;

namespace {
constexpr std::string_view kPath = "/runtime.v1.RuntimeService/GetContainerEvents";
}  // namespace

EventRelay::EventRelay(::grpc::GenericStub& stub, ::grpc::CallbackServerContext& context)
    : stub_(stub), context_(context) {
  log::info(kLogTarget, "get_container_events start");
  StartRead(&request_);
}

void EventRelay::OnReadDone(bool ok) {
  if (!ok) return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
  if (auto refused = decode_limit_status(request_)) return Finish(*refused);
  forward_request_metadata(context_, call_);
  ++parts_alive_;
  stub_.PrepareBidiStreamingCall(&call_, std::string(kPath), ::grpc::StubOptions(), &upstream_);
  upstream_.StartWriteLast(&request_, ::grpc::WriteOptions());
  upstream_.StartRead(&event_);
  // Each next read is started from OnWriteDone, outside containerd's
  // reactions: the hold keeps containerd's end from finishing the call in
  // between. It goes once no further read will be started.
  upstream_.AddHold();
  upstream_.StartCall();
}

// containerd's head is not a sign of an accepted call: a refusal comes as a
// head that carries the status. The stream counts as opened with its first
// event or its normal end.
void EventRelay::opened() {
  {
    std::lock_guard lock(mutex_);
    if (opened_) return;
    opened_ = true;
  }
  log::info(kLogTarget, "get_container_events stream opened");
}

void EventRelay::Upstream::OnReadDone(bool ok) {
  if (!ok) return RemoveHold();  // OnDone brings the status
  relay_.opened();
  if (auto refused = decode_limit_status(relay_.event_)) {
    {
      std::lock_guard lock(relay_.mutex_);
      relay_.status_override_ = *refused;
    }
    relay_.call_.TryCancel();
    return RemoveHold();
  }
  relay_.StartWrite(&relay_.event_);
}

void EventRelay::OnWriteDone(bool ok) {
  if (ok) return upstream_.StartRead(&event_);
  call_.TryCancel();  // kubelet's side is gone
  upstream_.RemoveHold();
}

void EventRelay::Upstream::OnDone(const ::grpc::Status& status) { relay_.upstream_done(status); }

void EventRelay::upstream_done(const ::grpc::Status& status) {
  if (status.ok()) opened();
  // The hold keeps this from coming while an event is being written.
  bool was_opened = false;
  ::grpc::Status final_status = status;
  {
    std::lock_guard lock(mutex_);
    was_opened = opened_;
    if (status_override_) final_status = *status_override_;
  }
  if (!was_opened && !status.ok()) {
    log::info(kLogTarget, "get_container_events err={}", status_text(status, trailer_fields(call_)));
  }
  Finish(final_status);
  release();
}

void EventRelay::OnCancel() { call_.TryCancel(); }

void EventRelay::release() {
  if (--parts_alive_ == 0) delete this;
}

}  // namespace kelvo::cri_proxy::forward
