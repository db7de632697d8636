/*
 * Puts the user agent on a request through two hooks that share state in the config bag. After
 * serialization, the first hook builds an agent from the environment, API metadata, app name and
 * frameworks and stores it. Before signing, the second loads that agent, renders it with the
 * features recorded by then and the connector, and appends the value as two headers, so the first
 * hook must have run by then. The last rendered value is kept under a mutex, and equal inputs
 * reuse it.
 */
#include "sdk/qiz-runtime/user_agent/interceptor/user_agent_interceptor.hpp"

#include <algorithm>
#include <array>
#include <bitset>

#include "platform/log/logger.hpp"
#include "sdk/qiz-credential-types/credential_feature.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-runtime/user_agent/features.hpp"
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

namespace qiz::runtime::user_agent::interceptor {

namespace {

namespace log = kelvo::platform::log;
namespace runtime_api = forgix::runtime_api;
using metrics::BusinessMetric;

constexpr std::string_view kTarget = "qiz_runtime::user_agent::interceptor";
constexpr std::size_t kMaxFrameworkMetadata = 10;

// Business-metric ids by feature number.
constexpr std::array<std::uint8_t, 16> kFrameworkFeatureMetrics{1, 2, 11, 12, 4, 5, 20, 21, 22, 23, 24, 25, 26, 27, 28, 59};
constexpr std::array<std::uint8_t, 14> kSdkFeatureMetrics{15, 16, 17, 6, 53, 54, 13, 61, 62, 87, 88, 89, 90, 91};
constexpr std::array<std::uint8_t, 23> kCredentialFeatureMetrics{19, 30, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                                                                 42, 43, 44, 47, 48, 51, 52, 55, 9,  66, 67};

// A feature beyond its table has no metric: nothing to report.
template <std::size_t N>
std::optional<BusinessMetric> metric_of(const std::array<std::uint8_t, N>& table, std::uint8_t feature) {
  // The table length is the bound: framework feature 3 gives id 12, while 16 is past the last of
  // the 16 entries and gives nothing.
  if (feature >= N) return std::nullopt;
  return BusinessMetric{table[feature]};
}

// Feature ids in report order: framework and SDK features newest first,
// then credential features oldest first; each id once.
metrics::BusinessMetrics feature_metrics(const forgix::types::ConfigBag& cfg) {
  metrics::BusinessMetrics found;
  // There is one bit for each value a std::uint8_t id can hold, so test and set stay in range. The
  // three loops below share the set.
  std::bitset<256> seen;
  auto take = [&](std::optional<BusinessMetric> metric) {
    if (!metric || seen.test(metric->id)) return false;
    seen.set(metric->id);
    return true;
  };
  for (const auto* feature : cfg.load_appended<FrameworkFeature>()) {
    if (auto metric = metric_of(kFrameworkFeatureMetrics, feature->value); take(metric)) found.items.push_back(*metric);
  }
  for (const auto* feature : cfg.load_appended<SdkFeature>()) {
    if (auto metric = metric_of(kSdkFeatureMetrics, feature->value); take(metric)) found.items.push_back(*metric);
  }
  // Credential features are collected apart because the loop meets them newest first and they are
  // reported the other way round. Features recorded as 0, 1, 0 are kept as ids 19, 30 and reported
  // as 30, 19, so a repeated feature takes the place of its latest use.
  std::vector<BusinessMetric> credential;
  for (const auto* feature : cfg.load_appended<credential_types::CredentialFeature>()) {
    if (auto metric = metric_of(kCredentialFeatureMetrics, feature->value); take(metric)) credential.push_back(*metric);
  }
  found.items.insert(found.items.end(), credential.rbegin(), credential.rend());
  return found;
}

// The first kMaxFrameworkMetadata distinct entries, oldest first.
std::vector<FrameworkMetadata> distinct_frameworks(const forgix::types::ConfigBag& cfg) {
  const auto newest_first = cfg.load_appended<FrameworkMetadata>();
  std::vector<FrameworkMetadata> taken;
  for (auto entry = newest_first.rbegin(); entry != newest_first.rend(); ++entry) {
    // Repeats are skipped before the limit is tested, so ten distinct entries with further repeats
    // log no warning. An eleventh distinct entry logs once and ends the loop.
    if (std::ranges::find(taken, **entry) != taken.end()) continue;
    if (taken.size() == kMaxFrameworkMetadata) {
      log::log_in(runtime_api::call_span(cfg), log::Level::Warn, kTarget, {},
                  "More than {} unique framework metadata entries were configured; only the first {} will be included "
                  "in the user agent.",
                  kMaxFrameworkMetadata, kMaxFrameworkMetadata);
      break;
    }
    taken.push_back(**entry);
  }
  return taken;
}

std::expected<runtime_api::HeaderValue, UserAgentInterceptorError> checked_header_value(std::string text) {
  // The execution environment and framework names reach the text without a character check, so
  // text that HeaderValue refuses is turned into an error here.
  auto value = runtime_api::HeaderValue::from_text(std::move(text));
  if (!value) return std::unexpected(UserAgentInterceptorError::invalid_header_value(forgix::types::box_error(value.error())));
  return std::move(*value);
}

}  // namespace

std::string UserAgentInterceptorError::to_string() const {
  switch (kind_) {
    case Kind::MissingApiMetadata:
      return "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. This is a bug. Please "
             "file an issue.";
    case Kind::InvalidHeaderValue:
      return "QizUserAgent generated an invalid HTTP header value. This is a bug. Please file an issue.";
    case Kind::InvalidMetadataValue: break;
  }
  return "QizUserAgent generated an invalid metadata value. This is a bug. Please file an issue.";
}

std::string debug_text(const UserAgentInterceptorError& error) {
  switch (error.kind_) {
    // This kind is made with a null source, so it must return before the code that dereferences
    // source_.
    case UserAgentInterceptorError::Kind::MissingApiMetadata: return "MissingApiMetadata";
    case UserAgentInterceptorError::Kind::InvalidHeaderValue: return "InvalidHeaderValue(" + error.source_->debug() + ")";
    case UserAgentInterceptorError::Kind::InvalidMetadataValue: break;
  }
  return "InvalidMetadataValue(" + error.source_->debug() + ")";
}

runtime_api::HookResult UserAgentInterceptor::read_after_serialization(runtime_api::ReadRequestView,
                                                                       const Components&, Bag& cfg) const {
  // An agent already in the bag is kept as it is; ApiMetadata, the app name and the frameworks are
  // then not looked at, and missing ApiMetadata is no error.
  if (cfg.load<QizUserAgent>()) return {};
  const auto* api = cfg.load<ApiMetadata>();
  if (!api) return std::unexpected(forgix::types::box_error(UserAgentInterceptorError::missing_api_metadata()));
  QizUserAgent agent = QizUserAgent::new_from_environment(env_, *api);
  if (const auto* app = cfg.load<AppName>()) agent.set_app_name(*app);
  for (auto& framework : distinct_frameworks(cfg)) agent.add_framework_metadata(std::move(framework));
  // The features are not part of the stored agent, since more may be recorded before signing;
  // modify_before_signing collects them anew each time it runs.
  cfg.interceptor_state().store_put_cloneable(std::move(agent));
  return {};
}

runtime_api::HookResult UserAgentInterceptor::modify_before_signing(runtime_api::RequestViewMut view,
                                                                    const Components& components, Bag& cfg) const {
  const auto* stored = cfg.load<QizUserAgent>();
  // The pointer is dereferenced below, so this relies on fatal not returning.
  if (!stored) forgix::types::fatal("`QizUserAgent should have been created in `read_before_execution`");
  const metrics::BusinessMetrics features = feature_metrics(cfg);
  std::optional<runtime_api::ConnectorMetadata> connector;
  // Without an HTTP client the connector stays empty and the header has no connector part.
  if (const auto client = components.http_client()) connector = (*client)->connector_metadata();
  auto value = header_value(*stored, features.items, connector);
  if (!value) return std::unexpected(std::move(value.error()));
  // Both names are valid header names: appending cannot fail.
  auto& headers = view.request_mut().headers;
  (void)headers.append("user-agent", *value);
  (void)headers.append("x-vrx-user-agent", std::move(*value));
  return {};
}

std::expected<runtime_api::HeaderValue, forgix::types::BoxError> UserAgentInterceptor::header_value(
    const QizUserAgent& agent, std::span<const metrics::BusinessMetric> features,
    const std::optional<runtime_api::ConnectorMetadata>& connector) const {
  {
    // The lock covers the comparison and the copy, and is released before rendering. Threads that
    // miss together each render their own value, and the last to finish is remembered. Features
    // are compared in order, so the same ids in another order are a miss.
    std::lock_guard lock(last_mutex_);
    if (last_ && last_->agent == agent && std::ranges::equal(last_->features, features) &&
        last_->connector == connector) {
      return last_->value;
    }
  }
  // The request's additions are rendered after the stored agent's, which is
  // not copied for them.
  std::optional<AdditionalMetadata> connector_metadata;
  if (connector) {
    // A connector named `abc` with version `1.0` gives `http#abc-1.0`. The added characters pass
    // the check in create, but a space or slash in the name or version fails it, and no header is
    // made.
    std::string text = "http#" + connector->name;
    if (connector->version) text += "-" + *connector->version;
    auto metadata = AdditionalMetadata::create(std::move(text));
    if (!metadata) return std::unexpected(forgix::types::box_error(metadata.error()));
    connector_metadata = std::move(*metadata);
  }
  auto value =
      checked_header_value(agent.header_value_with(features, connector_metadata ? &*connector_metadata : nullptr));
  if (!value) return std::unexpected(forgix::types::box_error(std::move(value.error())));
  std::lock_guard lock(last_mutex_);
  // Reached only after a successful render, so a failure leaves the remembered value alone. The
  // features are copied because the span only views the caller's data, and the value is copied
  // before the return moves it out.
  last_ = Rendered{agent, {features.begin(), features.end()}, connector, *value};
  return std::move(*value);
}

}  // namespace qiz::runtime::user_agent::interceptor
