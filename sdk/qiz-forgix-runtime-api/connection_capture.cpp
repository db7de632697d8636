#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"

#include "platform/log/logger.hpp"

namespace qiz::forgix::runtime_api {

namespace {

constexpr std::string_view kCaptureLogTarget = "qiz_forgix_runtime_api::client::connection";

}  // namespace

void CaptureForgixConnection::set_connection_retriever(Retriever retriever) const {
  auto shared = std::make_shared<const Retriever>(std::move(retriever));
  std::lock_guard lock(slot_->mutex);
  slot_->retriever = std::move(shared);
}

std::optional<ConnectionMetadata> CaptureForgixConnection::get(const kelvo::platform::log::Span& span) const {
  std::shared_ptr<const Retriever> retriever;
  {
    std::lock_guard lock(slot_->mutex);
    retriever = slot_->retriever;
  }
  if (!retriever) {
    kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Debug, kCaptureLogTarget, {},
                                 "no loader was set on the CaptureForgixConnection");
    return std::nullopt;
  }
  return (*retriever)();
}

namespace client::http::telemetry {

void CaptureHttpAttemptTelemetry::set_connection_acquire_duration(types::Duration duration) const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->duration) slot_->duration = duration;
}

std::optional<types::Duration> CaptureHttpAttemptTelemetry::connection_acquire_duration() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->duration;
}

}  // namespace client::http::telemetry

}  // namespace qiz::forgix::runtime_api
