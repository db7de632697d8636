#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/connector_error.hpp"
#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_logs.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

using HttpCallResult = std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>;
using HttpCall = kelvo::platform::Awaitable<HttpCallResult>;

// The HTTP call of an attempt, alone or watched by the upload check.
class UploadThroughputCheck {
 public:
  // The check's parts; absent for the plain form.
  struct Guard {
    async::SharedTimeSource time_source;
    async::SharedAsyncSleep sleep_impl;
    UploadThroughput upload;
    MinimumThroughputBodyOptions options;
    // The call's, which the check writes into.
    kelvo::platform::log::Span span;
  };

  static UploadThroughputCheck plain(HttpCall call) {
    return UploadThroughputCheck(std::move(call), nullptr, async::Sleep());
  }
  // The first tick of one resolution starts now, not when the check is awaited.
  static UploadThroughputCheck guarded(HttpCall call, Guard guard);

  bool is_guarded() const { return guard_ != nullptr; }
  // Null for the plain form.
  const Guard* guard() const { return guard_.get(); }

  // The call's own result, unless the upload stays below the minimum
  // throughput for longer than the grace period: then a Timeout connector
  // error whose source is ThroughputBelowMinimum, and the call is abandoned.
  HttpCall run() &&;

 private:
  UploadThroughputCheck(HttpCall call, std::shared_ptr<const Guard> guard, async::Sleep first_tick)
      : call_(std::move(call)), guard_(std::move(guard)), first_tick_(std::move(first_tick)) {}

  HttpCall call_;
  std::shared_ptr<const Guard> guard_;
  async::Sleep first_tick_;  // empty for the plain form
};

// The guarded form when uploads or downloads are protected and the bag holds
// the request body's logs, with a time source and a sleep to watch them by;
// else the plain form.
UploadThroughputCheck wrap_upload_throughput_check(const types::ConfigBag& cfg,
                                                   const runtime_api::RuntimeComponents& components, HttpCall call);

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
