#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-runtime/user_agent/business_metrics.hpp"
#include "sdk/qiz-runtime/user_agent/metadata.hpp"

namespace qiz::runtime::user_agent {

// What the SDK tells the service about the software sending a request. One
// value per operation, plain data.
struct QizUserAgent {
  SdkMetadata sdk_metadata;
  UaMetadata ua_metadata;
  ApiMetadata api_metadata;
  OsMetadata os_metadata;
  LanguageMetadata language_metadata;
  std::optional<ExecEnvMetadata> exec_env_metadata;
  metrics::BusinessMetrics business_metrics;
  std::vector<FrameworkMetadata> framework_metadata;
  std::optional<AppName> app_name;
  std::optional<AdditionalMetadata> build_env_additional_metadata;
  std::vector<AdditionalMetadata> additional_metadata;

  // The build's values, `api`, and the execution environment named by
  // QIZ_EXECUTION_ENV in `env` (taken as it is, unchecked).
  static QizUserAgent new_from_environment(const forgix::types::Env& env, ApiMetadata api);

  void add_business_metric(metrics::BusinessMetric metric) { business_metrics.items.push_back(metric); }
  void add_framework_metadata(FrameworkMetadata framework) { framework_metadata.push_back(std::move(framework)); }
  void add_additional_metadata(AdditionalMetadata metadata) { additional_metadata.push_back(std::move(metadata)); }
  void set_app_name(AppName name) { app_name = std::move(name); }

  // The text of the user-agent headers.
  std::string header_value() const { return header_value_with({}, nullptr); }
  // The same with `more_metrics` after this agent's business metrics and
  // `more_metadata` (when given) after its additional metadata: a request's
  // own additions, without a copy of the agent to add them to.
  std::string header_value_with(std::span<const metrics::BusinessMetric> more_metrics,
                                const AdditionalMetadata* more_metadata) const;

  friend bool operator==(const QizUserAgent&, const QizUserAgent&) = default;
  friend std::string debug_text(const QizUserAgent& agent);
};

}  // namespace qiz::runtime::user_agent
