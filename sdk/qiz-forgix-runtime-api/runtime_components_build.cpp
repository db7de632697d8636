#include <algorithm>

#include <fmt/format.h>

#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"

namespace qiz::forgix::runtime_api {

std::expected<RuntimeComponents, BuildError> RuntimeComponentsBuilder::build() && {
  if (!auth_scheme_option_resolver_) {
    return std::unexpected(BuildError("the `auth_scheme_option_resolver` runtime component is required"));
  }
  if (!endpoint_resolver_) return std::unexpected(BuildError("the `endpoint_resolver` runtime component is required"));
  if (!auth_schemes_) return std::unexpected(BuildError("at least one `auth_schemes` runtime component is required"));
  if (!identity_cache_) return std::unexpected(BuildError("the `identity_cache` runtime component is required"));
  if (!identity_resolvers_) {
    return std::unexpected(BuildError("at least one `identity_resolvers` runtime component is required"));
  }
  if (!retry_strategy_) return std::unexpected(BuildError("the `retry_strategy` runtime component is required"));

  std::ranges::stable_sort(retry_classifiers_, {}, [](const Tracked<SharedRetryClassifier>& classifier) {
    return classifier.value->priority().value();
  });
  return RuntimeComponents(RuntimeComponents::Parts{
      .auth_scheme_option_resolver = std::move(*auth_scheme_option_resolver_),
      .http_client = std::move(http_client_),
      .endpoint_resolver = std::move(*endpoint_resolver_),
      .auth_schemes = std::move(*auth_schemes_),
      .identity_cache = std::move(*identity_cache_),
      .identity_resolvers = std::move(*identity_resolvers_),
      .interceptors = std::move(interceptors_),
      .retry_classifiers = std::move(retry_classifiers_),
      .retry_strategy = std::move(*retry_strategy_),
      .time_source = std::move(time_source_),
      .sleep_impl = std::move(sleep_impl_),
      .config_validators = std::move(config_validators_),
  });
}

std::string debug_text(const RuntimeComponents& components) {
  using types::debug_string;
  const RuntimeComponents::Parts& p = components.parts_;
  return fmt::format(
      "RuntimeComponents {{ auth_scheme_option_resolver: {}, http_client: {}, endpoint_resolver: {}, "
      "auth_schemes: {}, identity_cache: {}, identity_resolvers: {}, interceptors: {}, retry_classifiers: {}, "
      "retry_strategy: {}, time_source: {}, sleep_impl: {}, config_validators: {} }}",
      debug_string(p.auth_scheme_option_resolver), debug_string(p.http_client), debug_string(p.endpoint_resolver),
      debug_string(p.auth_schemes), debug_string(p.identity_cache), debug_string(p.identity_resolvers),
      debug_string(p.interceptors), debug_string(p.retry_classifiers), debug_string(p.retry_strategy),
      debug_string(p.time_source), debug_string(p.sleep_impl), debug_string(p.config_validators));
}

}  // namespace qiz::forgix::runtime_api
