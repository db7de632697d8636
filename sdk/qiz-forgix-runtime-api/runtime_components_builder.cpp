#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

namespace {

template <class Handle>
void merge_single(TrackedSingle<Handle>& into, const TrackedSingle<Handle>& from) {
  if (from) into = from;
}

template <class Handle>
void merge_map(TrackedMap<Handle>& into, const TrackedMap<Handle>& from) {
  if (!from) return;
  if (!into) into.emplace();
  for (const auto& [id, entry] : *from) into->insert_or_assign(id, entry);
}

template <class Handle>
void merge_list(TrackedList<Handle>& into, const TrackedList<Handle>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

}  // namespace

const std::shared_ptr<const RuntimeComponentsBuilder>& RuntimeComponentsBuilder::empty() {
  static const auto builder = std::make_shared<const RuntimeComponentsBuilder>("empty");
  return builder;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_auth_scheme_option_resolver(
    SharedAuthSchemeOptionResolver resolver) {
  auth_scheme_option_resolver_ = tracked(std::move(resolver));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_http_client(SharedHttpClient client) {
  http_client_ = tracked(std::move(client));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_endpoint_resolver(SharedEndpointResolver resolver) {
  endpoint_resolver_ = tracked(std::move(resolver));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_auth_scheme(SharedAuthScheme scheme) {
  if (!auth_schemes_) auth_schemes_.emplace();
  AuthSchemeId id = scheme->scheme_id();
  auth_schemes_->insert_or_assign(std::move(id), tracked(std::move(scheme)));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_identity_cache(SharedIdentityCache cache) {
  identity_cache_ = tracked(std::move(cache));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_identity_resolver(AuthSchemeId scheme_id,
                                                                           SharedIdentityResolver resolver) {
  if (!identity_resolvers_) identity_resolvers_.emplace();
  identity_resolvers_->insert_or_assign(std::move(scheme_id), tracked(std::move(resolver)));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_interceptor(SharedInterceptor interceptor) {
  interceptors_.push_back(tracked(std::move(interceptor)));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_retry_classifier(SharedRetryClassifier classifier) {
  retry_classifiers_.push_back(tracked(std::move(classifier)));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_retry_strategy(SharedRetryStrategy strategy) {
  retry_strategy_ = tracked(std::move(strategy));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_time_source(async::SharedTimeSource source) {
  time_source_ = tracked(std::move(source));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_sleep_impl(async::SharedAsyncSleep sleep) {
  sleep_impl_ = tracked(std::move(sleep));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::with_config_validator(SharedConfigValidator validator) {
  config_validators_.push_back(tracked(std::move(validator)));
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::merge_from(const RuntimeComponentsBuilder& other) {
  merge_single(auth_scheme_option_resolver_, other.auth_scheme_option_resolver_);
  merge_single(http_client_, other.http_client_);
  merge_single(endpoint_resolver_, other.endpoint_resolver_);
  merge_map(auth_schemes_, other.auth_schemes_);
  merge_single(identity_cache_, other.identity_cache_);
  merge_map(identity_resolvers_, other.identity_resolvers_);
  merge_list(interceptors_, other.interceptors_);
  merge_list(retry_classifiers_, other.retry_classifiers_);
  merge_single(retry_strategy_, other.retry_strategy_);
  merge_single(time_source_, other.time_source_);
  merge_single(sleep_impl_, other.sleep_impl_);
  merge_list(config_validators_, other.config_validators_);
  return *this;
}

std::string debug_text(const RuntimeComponentsBuilder& b) {
  using types::debug_string;
  return fmt::format(
      "RuntimeComponentsBuilder {{ builder_name: {:?}, auth_scheme_option_resolver: {}, http_client: {}, "
      "endpoint_resolver: {}, auth_schemes: {}, identity_cache: {}, identity_resolvers: {}, interceptors: {}, "
      "retry_classifiers: {}, retry_strategy: {}, time_source: {}, sleep_impl: {}, config_validators: {} }}",
      b.builder_name_, debug_string(b.auth_scheme_option_resolver_), debug_string(b.http_client_),
      debug_string(b.endpoint_resolver_), debug_string(b.auth_schemes_), debug_string(b.identity_cache_),
      debug_string(b.identity_resolvers_), debug_string(b.interceptors_), debug_string(b.retry_classifiers_),
      debug_string(b.retry_strategy_), debug_string(b.time_source_), debug_string(b.sleep_impl_),
      debug_string(b.config_validators_));
}

}  // namespace qiz::forgix::runtime_api
