#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_reading_body.hpp"

#include <algorithm>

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

// What one poll of an in-memory body hands the connection at most.
constexpr std::size_t kSliceBytes = 64 * 1024;

// An in-memory body given out a slice at a time: given whole, its one frame
// would count every byte as sent at the first poll and end the log there,
// before the connection has taken any, so a peer that stops reading would
// go unnoticed.
class SlicedBytes final : public types::BodyStream {
 public:
  explicit SlicedBytes(Bytes bytes) : rest_(std::move(bytes)) {}

  types::Poll<types::Frame> poll_frame(const types::Waker&) override {
    if (rest_.size() == 0) return types::EndOfStream{};
    return types::Frame{rest_.split_to(std::min(rest_.size(), kSliceBytes))};
  }
  bool is_end_stream() const override { return rest_.size() == 0; }
  types::SizeHint size_hint() const override { return {rest_.size(), rest_.size()}; }

 private:
  Bytes rest_;
};

}  // namespace

types::SdkBody ThroughputReadingBody::wrap(types::SdkBody body, async::SharedTimeSource time_source,
                                           UploadThroughput upload, log::Span span) {
  return std::move(body).map(
      [time_source = std::move(time_source), upload = std::move(upload), span = std::move(span)](types::SdkBody inner) {
        if (const auto& bytes = inner.bytes())
          inner = types::SdkBody::from_stream(std::make_unique<SlicedBytes>(*bytes));
        return types::SdkBody::from_stream(
            std::make_unique<ThroughputReadingBody>(std::move(inner), time_source, upload, span));
      });
}

types::Poll<types::Frame> ThroughputReadingBody::poll_frame(const types::Waker& waker) {
  const types::SystemTime now = time_source_->now();
  types::Poll<types::Frame> frame = body_.poll_frame(waker);
  std::lock_guard lock(upload_.logs->mutex);
  ThroughputLogs& logs = upload_.logs->logs;
  if (frame.is_pending()) {
    log::log_in(span_, log::Level::Trace, kReadingBodyTarget, {}, "received poll pending");
    logs.push_pending(now);
    return frame;
  }
  if (auto* item = frame.item()) {
    if (const auto* data = std::get_if<Bytes>(&item->kind)) {
      log::log_in(span_, log::Level::Trace, kReadingBodyTarget, {}, "received data: {}", data->size());
      logs.push_bytes_transferred(now, data->size());
    }
    // Some bodies know they are done before they give their final empty frame.
    if (body_.is_end_stream()) {
      log::log_in(span_, log::Level::Trace, kReadingBodyTarget, {},
                  "stream reported end of stream before Poll::Ready(None) reached; marking stream complete");
      logs.mark_complete();
    }
    return frame;
  }
  log::log_in(span_, log::Level::Trace, kReadingBodyTarget, {}, "stream completed: {}", frame_result(frame));
  logs.mark_complete();
  return frame;
}

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
