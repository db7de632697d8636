#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_reading_body.hpp"

#include "platform/log/logger.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

namespace {

namespace log = kelvo::platform::log;
using kelvo::platform::bytes::Bytes;

constexpr std::string_view kReadingBodyTarget = "qiz_forgix_runtime::client::http::body::minimum_throughput";

std::string frame_result(const types::Poll<types::Frame>& frame) {
  if (frame.is_end()) return "None";
  if (const auto* error = frame.error()) return "Some(Err(" + (*error)->debug() + "))";
  return "Some(Ok(Frame))";
}

}  // namespace

types::SdkBody ThroughputReadingBody::wrap(types::SdkBody body, async::SharedTimeSource time_source,
                                           UploadThroughput upload) {
  return std::move(body).map([time_source = std::move(time_source), upload = std::move(upload)](types::SdkBody inner) {
    return types::SdkBody::from_stream(std::make_unique<ThroughputReadingBody>(std::move(inner), time_source, upload));
  });
}

types::Poll<types::Frame> ThroughputReadingBody::poll_frame(const types::Waker& waker) {
  const types::SystemTime now = time_source_->now();
  types::Poll<types::Frame> frame = body_.poll_frame(waker);
  std::lock_guard lock(upload_.logs->mutex);
  ThroughputLogs& logs = upload_.logs->logs;
  if (frame.is_pending()) {
    log::trace(kReadingBodyTarget, "received poll pending");
    logs.push_pending(now);
    return frame;
  }
  if (auto* item = frame.item()) {
    if (const auto* data = std::get_if<Bytes>(&item->kind)) {
      log::trace(kReadingBodyTarget, "received data: {}", data->size());
      logs.push_bytes_transferred(now, data->size());
    }
    // Some bodies know they are done before they give their final empty frame.
    if (body_.is_end_stream()) {
      log::trace(kReadingBodyTarget, "stream reported end of stream before Poll::Ready(None) reached; marking stream complete");
      logs.mark_complete();
    }
    return frame;
  }
  log::trace(kReadingBodyTarget, "stream completed: {}", frame_result(frame));
  logs.mark_complete();
  return frame;
}

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
