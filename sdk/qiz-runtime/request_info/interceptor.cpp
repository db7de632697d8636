#include "sdk/qiz-runtime/request_info/interceptor.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sdk/qiz-forgix-runtime-api/request_attempts.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-types/date_time.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-runtime/service_clock_skew/time_shift.hpp"

namespace qiz::runtime::request_info {
namespace {

namespace types = qiz::forgix::types;
namespace skew = qiz::runtime::service_clock_skew;

// yyyymmddThhmmssZ of the skew-corrected now plus the read timeout; nothing
// when that instant overflows or lies outside the years 1 to 9999.
std::optional<std::string> ttl(types::SystemTime now, types::Duration read_timeout, const types::ConfigBag& cfg) {
  const auto* attempt_skew = cfg.load<skew::AttemptSkew>();
  const types::SystemTime corrected = skew::skewed(now, attempt_skew ? attempt_skew->millis : 0);
  const auto deadline = skew::later_by(corrected, read_timeout);
  if (!deadline) return std::nullopt;
  auto text = types::DateTime{deadline->seconds, 0}.fmt_rfc3339();
  if (!text) return std::nullopt;
  std::erase_if(*text, [](char c) { return c == '-' || c == ':'; });
  return *text;
}

}  // namespace

runtime_api::HookResult RequestInfoInterceptor::modify_before_transmit(runtime_api::RequestViewMut context,
                                                                       const Components& components, Bag& cfg) const {
  const auto source = components.time_source();
  if (!source) return std::unexpected(types::text_error("A timesource must be provided"));
  const auto* attempts = cfg.load<runtime_api::RequestAttempts>();
  const std::uint32_t attempt = attempts ? attempts->attempts : 0;

  std::vector<std::string> pairs;
  const auto* timeouts = cfg.load<runtime_api::TimeoutConfig>();
  if (const auto read_timeout = timeouts ? timeouts->read_timeout.duration() : std::nullopt;
      read_timeout && attempt >= 2) {
    if (auto deadline = ttl((*source)->now(), *read_timeout, cfg)) pairs.push_back("ttl=" + *deadline);
  }
  pairs.push_back(fmt::format("attempt={}", attempt));
  if (const auto* retry = cfg.load<runtime_api::RetryConfig>())
    pairs.push_back(fmt::format("max={}", retry->max_attempts));

  auto inserted = context.request_mut().headers.insert("vrx-sdk-request", fmt::format("{}", fmt::join(pairs, "; ")));
  if (!inserted) return std::unexpected(types::box_error(std::move(inserted.error())));
  return {};
}

}  // namespace qiz::runtime::request_info
