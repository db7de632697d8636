#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-telemetry/attributes.hpp"
#include "sdk/qiz-forgix-telemetry/instruments.hpp"
#include "sdk/qiz-forgix-types/body_stream.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::runtime::client::metrics {

// Passes a body through and, when dropped, records how many data bytes went
// by. Trailers are not counted.
class CountingBody final : public types::BodyStream {
 public:
  CountingBody(types::SdkBody body, std::shared_ptr<const telemetry::Histogram> size,
               telemetry::Attributes attributes)
      : body_(std::move(body)), size_(std::move(size)), attributes_(std::move(attributes)) {}
  ~CountingBody() override { size_->record(double(counted_), &attributes_); }
  CountingBody(const CountingBody&) = delete;
  CountingBody& operator=(const CountingBody&) = delete;

  // `body` counted on `size`; every rebuild of a retryable body counts anew.
  static types::SdkBody wrap(types::SdkBody body, std::shared_ptr<const telemetry::Histogram> size,
                             telemetry::Attributes attributes);

  // types::BodyStream
  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override;
  bool is_end_stream() const override { return body_.is_end_stream(); }
  types::SizeHint size_hint() const override { return body_.size_hint(); }

 private:
  types::SdkBody body_;
  std::shared_ptr<const telemetry::Histogram> size_;
  telemetry::Attributes attributes_;
  std::uint64_t counted_ = 0;
};

// Counts the bytes of request and response bodies.
class TelemetryBytesInterceptor final : public runtime_api::Intercept {
 public:
  // runtime_api::Intercept
  std::string debug() const override { return "TelemetryBytesInterceptor"; }
  std::string_view name() const override { return "TelemetryBytesInterceptor"; }
  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut view, const Components&,
                                                 Bag& cfg) const override;
  runtime_api::HookResult modify_before_deserialization(runtime_api::ResponseViewMut view, const Components&,
                                                        Bag& cfg) const override;
};

}  // namespace qiz::forgix::runtime::client::metrics
