#pragma once

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_logs.hpp"
#include "sdk/qiz-forgix-types/body_stream.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

// A request body that records every poll of its inner body into the shared
// upload logs, for the upload check to read. It never fails on its own. It
// writes into `span`, the span of the call that sends it.
class ThroughputReadingBody final : public types::BodyStream {
 public:
  ThroughputReadingBody(types::SdkBody body, async::SharedTimeSource time_source, UploadThroughput upload,
                        kelvo::platform::log::Span span)
      : body_(std::move(body)),
        time_source_(std::move(time_source)),
        upload_(std::move(upload)),
        span_(std::move(span)) {}

  // `body` recorded into `upload`; every rebuild of a retryable body records
  // into the same logs.
  static types::SdkBody wrap(types::SdkBody body, async::SharedTimeSource time_source, UploadThroughput upload,
                             kelvo::platform::log::Span span);

  // types::BodyStream
  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override;
  bool is_end_stream() const override { return body_.is_end_stream(); }
  types::SizeHint size_hint() const override { return body_.size_hint(); }

 private:
  types::SdkBody body_;
  async::SharedTimeSource time_source_;
  UploadThroughput upload_;
  kelvo::platform::log::Span span_;
};

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
