#include "sdk/qiz-forgix-runtime/client/stalled_stream_protection/stalled_stream_protection_interceptor.hpp"

#include "platform/error/error.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_reading_body.hpp"

namespace qiz::forgix::runtime::client::stalled_stream_protection {

namespace {

namespace log = kelvo::platform::log;
namespace minimum_throughput = http::body::minimum_throughput;

constexpr std::string_view kStalledStreamTarget = "qiz_forgix_runtime::client::stalled_stream_protection";

types::BoxError requirement(const char* text) { return types::box_error(kelvo::platform::Error(text)); }

}  // namespace

runtime_api::HookResult StalledStreamProtectionInterceptor::modify_before_transmit(runtime_api::RequestViewMut view,
                                                                                   const Components& components,
                                                                                   Bag& cfg) const {
  const auto* config = cfg.load<runtime_api::StalledStreamProtectionConfig>();
  if (!config || !config->upload_enabled) return {};
  if (!components.sleep_impl()) {
    return std::unexpected(requirement("An async sleep implementation is required when stalled stream protection is enabled"));
  }
  const auto time_source = components.time_source();
  if (!time_source) return std::unexpected(requirement("A time source is required when stalled stream protection is enabled"));

  auto& request = view.request_mut();
  const types::SizeHint hint = request.body.size_hint();
  if (hint.lower == 0 && hint.upper == std::uint64_t{0}) {
    log::trace(kStalledStreamTarget, "skipping stalled stream protection for zero length request body");
    return {};
  }
  const minimum_throughput::MinimumThroughputBodyOptions options;
  minimum_throughput::UploadThroughput upload{std::make_shared<minimum_throughput::UploadThroughput::Shared>(
      minimum_throughput::bin_resolution(options.check_window), (*time_source)->now())};
  log::trace(kStalledStreamTarget, "adding stalled stream protection to request body");
  request.body = minimum_throughput::ThroughputReadingBody::wrap(request.body.take(), *time_source, upload);
  cfg.interceptor_state().store_put(std::move(upload));
  return {};
}

}  // namespace qiz::forgix::runtime::client::stalled_stream_protection
