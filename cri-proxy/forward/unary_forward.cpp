#include "cri-proxy/forward/unary_forward.hpp"

#include <memory>

#include "cri-proxy/forward/debug_form.hpp"
#include "cri-proxy/forward/metadata.hpp"

namespace kelvo::cri_proxy::forward {

UnaryForward::UnaryForward(::grpc::GenericStub& stub, ::grpc::GenericCallbackServerContext& context,
                           const Method& method, const platform::async::Clock& clock)
    : stub_(stub), context_(context), method_(method), clock_(clock) {
  StartRead(&request_);
}

void UnaryForward::OnReadDone(bool ok) {
  if (!ok) return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
  if (auto refused = decode_limit_status(request_)) return Finish(*refused);
  if (!method_.log_name.empty()) log_.emplace(method_.log_name, [this] { return request_text(method_, request_); }, clock_);
  forward_request_metadata(context_, call_);
  stub_.UnaryCall(&call_, std::string(method_.path), ::grpc::StubOptions(), &request_, &response_,
                  [this](::grpc::Status status) { answered(std::move(status)); });
}

void UnaryForward::OnCancel() {
  cancelled_ = true;
  call_.TryCancel();
}

void UnaryForward::answered(::grpc::Status status) {
  // kubelet gave up: the call is gone and nothing is logged for it.
  if (cancelled_) return Finish(::grpc::Status::CANCELLED);
  Metadata fields = response_metadata(call_);
  if (status.ok()) {
    if (auto refused = decode_limit_status(response_)) {
      status = *refused;
      fields.clear();  // our status, not containerd's
    }
  }
  if (!status.ok()) {
    if (log_) log_->err(status, fields);
    for (const auto& [name, value] : fields) context_.AddTrailingMetadata(name, value);
    return Finish(status);
  }
  if (log_) log_->ok();
  for (const auto& [name, value] : fields) context_.AddInitialMetadata(name, value);
  StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
}

}  // namespace kelvo::cri_proxy::forward
