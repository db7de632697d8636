#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/select.hpp"

#include <memory>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-runtime-api/auth_scheme_option_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/no_cache.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/endpoint_auth_config.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/explored_list.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/preference.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::orchestrator::auth {
namespace {

namespace log = kelvo::platform::log;
using runtime_api::AuthSchemeOption;
using runtime_api::SharedIdentityCache;

constexpr std::string_view kAuthTarget = "qiz_forgix_runtime::client::orchestrator::auth";

using Selection = std::expected<SelectedAuth, types::BoxError>;

const SharedIdentityCache& no_cache() {
  static const auto cache = SharedIdentityCache::make<identity::NoCache>();
  return cache;
}

// The fields are made only when the record is written: their debug texts
// cost more than the rest of a selection.
template <class MakeFields>
void trace(std::string_view message, const MakeFields& make_fields) {
  if (!log::log_enabled(log::Level::Trace, kAuthTarget)) return;
  log::write(log::Level::Trace, kAuthTarget, message, make_fields(), {});
}

// What the legacy road makes of one candidate: its endpoint, a reason to
// pass it over, or an error that ends the selection.
struct Resolved {
  std::optional<types::Endpoint> endpoint;
  bool passed_over = false;
};

// The legacy road resolves the endpoint for each candidate: its parameters.
const runtime_api::EndpointResolverParams& endpoint_params(const AuthSchemeOption& option,
                                                           const types::ConfigBag& cfg) {
  const auto* params = cfg.load<runtime_api::EndpointResolverParams>();
  if (!params) types::fatal("endpoint resolver params must be set");
  if (log::log_enabled(log::Level::Debug, kAuthTarget)) {
    log::log_in({}, log::Level::Debug, kAuthTarget,
                {{"scheme_id", debug_text(option.scheme_id)}, {"endpoint_params", debug_text(*params)}},
                "using legacy auth and endpoint orchestration, resolving endpoint for auth scheme selection");
  }
  return *params;
}

std::expected<Resolved, types::BoxError> resolved_for(const AuthSchemeOption& option,
                                                      runtime_api::EndpointResult endpoint) {
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto config = extract_endpoint_auth_scheme_config(*endpoint, option.scheme_id);
  if (!config) {
    if (config.error().is<EndpointAuthConfigError::MissingEndpointConfig>()) return Resolved{std::nullopt, true};
    return std::unexpected(types::box_error(std::move(config.error())));
  }
  return Resolved{std::move(*endpoint), false};
}

}  // namespace

kelvo::platform::Awaitable<Selection> select_scheme_and_identity(const runtime_api::RuntimeComponents& components,
                                                                 types::ConfigBag& cfg) {
  const auto* params = cfg.load<runtime_api::AuthSchemeOptionResolverParams>();
  if (!params) types::fatal("auth scheme option resolver params must be set");
  // Resolvers' futures are awaited only when not ready: one that answers at
  // once then costs no frame.
  auto options_answer = components.auth_scheme_option_resolver()->resolve_auth_scheme_options(*params, cfg, components);
  if (auto* later = options_answer.pending()) options_answer.settle(co_await std::move(*later));
  runtime_api::AuthSchemeOptionsResult options = std::move(options_answer).take_ready();
  if (!options) co_return std::unexpected(std::move(options.error()));
  if (const auto* preference = cfg.load<AuthSchemePreference>()) sort_by_preference(*options, *preference);
  trace("orchestrating auth", [&] {
    return std::vector<log::Field>{{"auth_scheme_option_resolver_params", debug_text(*params)},
                                   {"auth_scheme_options", types::debug_string(*options)}};
  });

  const bool resolves_endpoints = cfg.load<AuthSchemeAndEndpointOrchestrationV2>() == nullptr;
  // Made only once an option is passed over: the frame stays small enough
  // for Asio's frame recycling when the first option fits.
  std::unique_ptr<ExploredList> explored;
  const auto pass_over = [&explored](const AuthSchemeOption& option, ExplorationOutcome outcome) {
    if (!explored) explored = std::make_unique<ExploredList>();
    explored->push(option.scheme_id, outcome);
  };
  for (const AuthSchemeOption& option : *options) {
    const auto scheme = components.auth_scheme(option.scheme_id);
    if (!scheme) {
      pass_over(option, ExplorationOutcome::NoAuthScheme);
      continue;
    }
    const auto resolver = (*scheme)->identity_resolver(components);
    if (!resolver) {
      pass_over(option, ExplorationOutcome::NoIdentityResolver);
      continue;
    }
    std::optional<types::Endpoint> endpoint;
    if (resolves_endpoints) {
      auto endpoint_answer = components.endpoint_resolver()->resolve_endpoint(endpoint_params(option, cfg));
      if (auto* later = endpoint_answer.pending()) endpoint_answer.settle(co_await std::move(*later));
      auto resolved = resolved_for(option, std::move(endpoint_answer).take_ready());
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      if (resolved->passed_over) {
        pass_over(option, ExplorationOutcome::MissingEndpointConfig);
        continue;
      }
      endpoint = std::move(resolved->endpoint);
    }
    trace("resolving identity", [&] { return std::vector<log::Field>{{"scheme_id", debug_text(option.scheme_id)}}; });
    const SharedIdentityCache& cache = (*resolver)->cache_location() == runtime_api::CacheLocation::IdentityCache
                                           ? components.identity_cache()
                                           : no_cache();
    if (option.properties) cfg.push_shared_layer(*option.properties);
    auto identity_answer = cache->resolve_cached_identity(*resolver, components, cfg);
    if (auto* later = identity_answer.pending()) identity_answer.settle(co_await std::move(*later));
    runtime_api::IdentityResult identity = std::move(identity_answer).take_ready();
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    trace("resolved identity", [&] { return std::vector<log::Field>{{"identity", debug_text(*identity)}}; });
    if (const auto* layer = identity->property<types::FrozenLayer>()) cfg.push_shared_layer(*layer);
    co_return SelectedAuth{option.scheme_id, std::move(*identity), std::move(endpoint)};
  }
  co_return std::unexpected(
      types::box_error(NoMatchingAuthSchemeError(explored ? std::move(*explored) : ExploredList())));
}

}  // namespace qiz::forgix::runtime::client::orchestrator::auth
