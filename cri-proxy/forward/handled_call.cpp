#include "cri-proxy/forward/handled_call.hpp"

#include "platform/async/spawn.hpp"

namespace kelvo::cri_proxy::forward {

HandledCall::HandledCall(ProxyState& state, const Method& method, MethodHandler handler,
                         ::grpc::CallbackServerContext& context, boost::asio::any_io_executor executor)
    : state_(state), method_(method), handler_(handler), context_(context), executor_(std::move(executor)) {
  StartRead(&request_);
}

void HandledCall::OnReadDone(bool ok) {
  if (!ok) return end(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
  if (auto refused = decode_limit_status(request_)) return end(*refused);
  platform::async::spawn(executor_, token_, std::string(method_.path), run(Call(method_, request_, context_), Hold(*this)));
}

platform::Awaitable<void> HandledCall::run(Call call, Hold) {
  answer(co_await handler_(state_, call));
}

void HandledCall::answer(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  if (!outcome) {
    for (const auto& [name, value] : outcome.error().metadata) context_.AddTrailingMetadata(name, value);
    return Finish(outcome.error().status);
  }
  if (auto refused = encode_limit_status(outcome->message)) return Finish(*refused);
  for (const auto& [name, value] : outcome->metadata) context_.AddInitialMetadata(name, value);
  reply_ = std::move(outcome->message);
  StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
}

void HandledCall::end(const ::grpc::Status& status) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  Finish(status);
}

void HandledCall::OnCancel() {
  token_.cancel();
  end(::grpc::Status::CANCELLED);
}

void HandledCall::release() {
  if (--parts_alive_ == 0) delete this;
}

}  // namespace kelvo::cri_proxy::forward
