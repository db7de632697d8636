#pragma once

#include <utility>

#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-types/resolve_endpoint_error.hpp"

namespace qiz::forgix::runtime_api::testing {

// Required components that answer nothing useful, for tests that need a
// RuntimeComponents but none of these.
struct NoOptions final : AuthSchemeOptionResolver {
  std::string debug() const override { return "NoOptions"; }
  NowOrLater<AuthSchemeOptionsResult> resolve_auth_scheme_options(const AuthSchemeOptionResolverParams&,
                                                                  const types::ConfigBag&,
                                                                  const RuntimeComponents&) const override {
    return NowOrLater<AuthSchemeOptionsResult>::ready(std::vector<AuthSchemeOption>{});
  }
};

struct NoEndpoint final : EndpointResolver {
  std::string debug() const override { return "NoEndpoint"; }
  NowOrLater<EndpointResult> resolve_endpoint(const EndpointResolverParams&,
                                              const kelvo::platform::log::Span&) const override {
    return NowOrLater<EndpointResult>::ready(
        std::unexpected(types::box_error(types::ResolveEndpointError("no endpoint"))));
  }
};

struct PassThroughCache final : IdentityCache {
  std::string debug() const override { return "PassThroughCache"; }
  IdentityFuture resolve_cached_identity(SharedIdentityResolver resolver, const RuntimeComponents& components,
                                         const types::ConfigBag& cfg) const override {
    return resolver->resolve_identity(components, cfg);
  }
};

// One attempt: the first is allowed, no retry is.
struct NoRetries : RetryStrategy {
  std::string debug() const override { return "NoRetries"; }
  ShouldAttemptResult should_attempt_initial_request(const RuntimeComponents&, const types::ConfigBag&) const override {
    return ShouldAttempt{ShouldAttempt::Yes{}};
  }
  ShouldAttemptResult should_attempt_retry(const InterceptorContext&, const RuntimeComponents&,
                                           const types::ConfigBag&) const override {
    return ShouldAttempt{ShouldAttempt::No{}};
  }
};

// Parts with the stubs above in every required place; tests replace what they use.
inline RuntimeComponents::Parts stub_parts() {
  constexpr std::string_view origin = "test";
  return RuntimeComponents::Parts{
      .auth_scheme_option_resolver = {origin, SharedAuthSchemeOptionResolver::make<NoOptions>()},
      .http_client = std::nullopt,
      .endpoint_resolver = {origin, SharedEndpointResolver::make<NoEndpoint>()},
      .auth_schemes = {},
      .identity_cache = {origin, SharedIdentityCache::make<PassThroughCache>()},
      .identity_resolvers = {},
      .interceptors = {},
      .retry_classifiers = {},
      .retry_strategy = {origin, SharedRetryStrategy::make<NoRetries>()},
      .time_source = std::nullopt,
      .sleep_impl = std::nullopt,
      .config_validators = {},
  };
}

}  // namespace qiz::forgix::runtime_api::testing
