#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/select.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-runtime-api/auth_scheme_option_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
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
void trace(const types::ConfigBag& cfg, std::string_view message, const MakeFields& make_fields) {
  if (!log::log_enabled(log::Level::Trace, kAuthTarget)) return;
  log::write(log::Level::Trace, kAuthTarget, message, make_fields(), runtime_api::call_span(cfg));
}

// The legacy road resolves the endpoint for each candidate: its parameters.
const runtime_api::EndpointResolverParams& endpoint_params(const AuthSchemeOption& option,
                                                           const types::ConfigBag& cfg) {
  const auto* params = cfg.load<runtime_api::EndpointResolverParams>();
  if (!params) types::fatal("endpoint resolver params must be set");
  if (log::log_enabled(log::Level::Debug, kAuthTarget)) {
    log::log_in(runtime_api::call_span(cfg), log::Level::Debug, kAuthTarget,
                {{"scheme_id", debug_text(option.scheme_id)}, {"endpoint_params", debug_text(*params)}},
                "using legacy auth and endpoint orchestration, resolving endpoint for auth scheme selection");
  }
  return *params;
}

// One selection, walking the options in order. advance() goes as far as
// the answers at hand allow; an answer still to come is awaited by
// settle_pending(), after which advance() goes on where it stopped. A
// selection whose answers are all ready (a cached identity) so runs without
// a coroutine.
class Selector {
 public:
  Selector(const runtime_api::RuntimeComponents& components, types::ConfigBag& cfg)
      : components_(&components), cfg_(&cfg), options_answer_(resolve_options(components, cfg)) {}

  // The outcome, or nothing while an answer is pending.
  std::optional<Selection> advance();

  kelvo::platform::Awaitable<void> settle_pending() {
    if (auto* later = options_answer_.pending()) options_answer_.settle(co_await std::move(*later));
    if (endpoint_answer_) {
      if (auto* later = endpoint_answer_->pending()) endpoint_answer_->settle(co_await std::move(*later));
    }
    if (identity_answer_) {
      if (auto* later = identity_answer_->pending()) identity_answer_->settle(co_await std::move(*later));
    }
  }

 private:
  static runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult> resolve_options(
      const runtime_api::RuntimeComponents& components, const types::ConfigBag& cfg) {
    const auto* params = cfg.load<runtime_api::AuthSchemeOptionResolverParams>();
    if (!params) types::fatal("auth scheme option resolver params must be set");
    return components.auth_scheme_option_resolver()->resolve_auth_scheme_options(*params, cfg, components);
  }

  // Keeps the options in order of preference; the resolver's error is the
  // selection's outcome.
  std::optional<Selection> take_options();
  // Starts the current option: false when it is passed over at once.
  bool start_option(const AuthSchemeOption& option);
  // The current option's endpoint answer: false when it passes the option over.
  std::expected<bool, types::BoxError> take_endpoint(const AuthSchemeOption& option);
  void start_identity(const AuthSchemeOption& option);

  void pass_over(const AuthSchemeOption& option, ExplorationOutcome outcome) {
    if (!explored_) explored_ = std::make_unique<ExploredList>();
    explored_->push(option.scheme_id, outcome);
    ++next_;
  }

  const runtime_api::RuntimeComponents* components_;
  types::ConfigBag* cfg_;
  runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult> options_answer_;
  std::optional<std::vector<AuthSchemeOption>> options_;
  bool resolves_endpoints_ = true;
  std::size_t next_ = 0;
  // The current option's state.
  std::optional<runtime_api::SharedIdentityResolver> resolver_;
  std::optional<runtime_api::NowOrLater<runtime_api::EndpointResult>> endpoint_answer_;
  std::optional<types::Endpoint> endpoint_;
  std::optional<runtime_api::IdentityFuture> identity_answer_;
  // Made only once an option is passed over.
  std::unique_ptr<ExploredList> explored_;
};

std::optional<Selection> Selector::take_options() {
  runtime_api::AuthSchemeOptionsResult options = std::move(options_answer_).take_ready();
  if (!options) return std::unexpected(std::move(options.error()));
  if (const auto* preference = cfg_->load<AuthSchemePreference>()) sort_by_preference(*options, *preference);
  trace(*cfg_, "orchestrating auth", [&] {
    const auto* params = cfg_->load<runtime_api::AuthSchemeOptionResolverParams>();
    return std::vector<log::Field>{{"auth_scheme_option_resolver_params", debug_text(*params)},
                                   {"auth_scheme_options", types::debug_string(*options)}};
  });
  options_ = std::move(*options);
  resolves_endpoints_ = cfg_->load<AuthSchemeAndEndpointOrchestrationV2>() == nullptr;
  return std::nullopt;
}

bool Selector::start_option(const AuthSchemeOption& option) {
  const auto scheme = components_->auth_scheme(option.scheme_id);
  if (!scheme) {
    pass_over(option, ExplorationOutcome::NoAuthScheme);
    return false;
  }
  resolver_ = (*scheme)->identity_resolver(*components_);
  if (!resolver_) {
    pass_over(option, ExplorationOutcome::NoIdentityResolver);
    return false;
  }
  endpoint_.reset();
  if (resolves_endpoints_) {
    endpoint_answer_.emplace(components_->endpoint_resolver()->resolve_endpoint(endpoint_params(option, *cfg_),
                                                                                runtime_api::call_span(*cfg_)));
  }
  return true;
}

// The endpoint goes from the answer straight to endpoint_: an Endpoint is
// four containers, and each hand-over on the way moves and destroys them all.
std::expected<bool, types::BoxError> Selector::take_endpoint(const AuthSchemeOption& option) {
  runtime_api::EndpointResult endpoint = std::move(*endpoint_answer_).take_ready();
  endpoint_answer_.reset();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto config = extract_endpoint_auth_scheme_config(*endpoint, option.scheme_id);
  if (!config) {
    if (!config.error().is<EndpointAuthConfigError::MissingEndpointConfig>()) {
      return std::unexpected(types::box_error(std::move(config.error())));
    }
    pass_over(option, ExplorationOutcome::MissingEndpointConfig);
    return false;
  }
  endpoint_ = std::move(*endpoint);
  return true;
}

void Selector::start_identity(const AuthSchemeOption& option) {
  trace(*cfg_, "resolving identity", [&] {
    return std::vector<log::Field>{{"scheme_id", debug_text(option.scheme_id)}};
  });
  const SharedIdentityCache& cache = (*resolver_)->cache_location() == runtime_api::CacheLocation::IdentityCache
                                         ? components_->identity_cache()
                                         : no_cache();
  if (option.properties) cfg_->push_shared_layer(*option.properties);
  identity_answer_.emplace(cache->resolve_cached_identity(*resolver_, *components_, *cfg_));
}

std::optional<Selection> Selector::advance() {
  if (!options_) {
    if (options_answer_.pending()) return std::nullopt;
    if (auto failed = take_options()) return failed;
  }
  while (next_ < options_->size()) {
    const AuthSchemeOption& option = (*options_)[next_];
    if (!identity_answer_) {
      if (!endpoint_answer_ && !start_option(option)) continue;
      if (endpoint_answer_) {
        if (endpoint_answer_->pending()) return std::nullopt;
        auto taken = take_endpoint(option);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!*taken) continue;
      }
      start_identity(option);
    }
    if (identity_answer_->pending()) return std::nullopt;
    runtime_api::IdentityResult identity = std::move(*identity_answer_).take_ready();
    identity_answer_.reset();
    if (!identity) return std::unexpected(std::move(identity.error()));
    trace(*cfg_, "resolved identity", [&] { return std::vector<log::Field>{{"identity", debug_text(*identity)}}; });
    if (const auto* layer = identity->property<types::FrozenLayer>()) cfg_->push_shared_layer(*layer);
    // The selection ends here: the chosen option's id is taken, not copied.
    return SelectedAuth{std::move((*options_)[next_].scheme_id), std::move(*identity), std::move(endpoint_)};
  }
  return std::unexpected(
      types::box_error(NoMatchingAuthSchemeError(explored_ ? std::move(*explored_) : ExploredList())));
}

kelvo::platform::Awaitable<Selection> finish_selection(Selector selector) {
  for (;;) {
    co_await selector.settle_pending();
    if (auto done = selector.advance()) co_return std::move(*done);
  }
}

}  // namespace

runtime_api::NowOrLater<Selection> select_scheme_and_identity(const runtime_api::RuntimeComponents& components,
                                                              types::ConfigBag& cfg) {
  Selector selector(components, cfg);
  if (auto done = selector.advance()) return runtime_api::NowOrLater<Selection>::ready(std::move(*done));
  return runtime_api::NowOrLater<Selection>::later(finish_selection(std::move(selector)));
}

}  // namespace qiz::forgix::runtime::client::orchestrator::auth
