#include "sdk/qiz-forgix-runtime/client/metrics/telemetry_bytes_interceptor.hpp"

#include "sdk/qiz-forgix-runtime/client/metrics/metrics_attributes.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/operation_telemetry.hpp"

namespace qiz::forgix::runtime::client::metrics {

namespace {

using kelvo::platform::bytes::Bytes;
using Instrument = std::shared_ptr<const telemetry::Histogram> OperationTelemetry::*;

// The body counted on `instrument` when the operation has instruments.
types::SdkBody counted(types::SdkBody body, const types::ConfigBag& cfg, Instrument instrument) {
  const auto* instruments = cfg.load<OperationTelemetry>();
  if (!instruments) return body;
  return CountingBody::wrap(std::move(body), (*instruments).*instrument,
                            operation_attributes(cfg).value_or(telemetry::Attributes{}));
}

}  // namespace

types::SdkBody CountingBody::wrap(types::SdkBody body, std::shared_ptr<const telemetry::Histogram> size,
                                  telemetry::Attributes attributes) {
  return std::move(body).map([size = std::move(size), attributes = std::move(attributes)](types::SdkBody inner) {
    return types::SdkBody::from_stream(std::make_unique<CountingBody>(std::move(inner), size, attributes));
  });
}

types::Poll<types::Frame> CountingBody::poll_frame(const types::Waker& waker) {
  types::Poll<types::Frame> frame = body_.poll_frame(waker);
  if (const auto* item = frame.item()) {
    if (const auto* data = std::get_if<Bytes>(&item->kind)) counted_ += data->size();
  }
  return frame;
}

runtime_api::HookResult TelemetryBytesInterceptor::modify_before_transmit(runtime_api::RequestViewMut view,
                                                                          const Components&, Bag& cfg) const {
  auto& request = view.request_mut();
  // A body held in memory has its size now: recorded at once, it needs no
  // counting wrapper.
  if (const auto& bytes = request.body.bytes()) {
    if (const auto* instruments = cfg.load<OperationTelemetry>()) {
      const auto attributes = operation_attributes(cfg).value_or(telemetry::Attributes{});
      instruments->request_body_size->record(double(bytes->size()), &attributes);
    }
    return {};
  }
  request.body = counted(request.body.take(), cfg, &OperationTelemetry::request_body_size);
  return {};
}

runtime_api::HookResult TelemetryBytesInterceptor::modify_before_deserialization(runtime_api::ResponseViewMut view,
                                                                                 const Components&, Bag& cfg) const {
  auto& response = view.response_mut();
  response.body = counted(response.body.take(), cfg, &OperationTelemetry::response_body_size);
  return {};
}

}  // namespace qiz::forgix::runtime::client::metrics
