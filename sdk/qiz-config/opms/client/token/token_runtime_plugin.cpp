/*
 * Builds, once in the constructor, the runtime components that authenticate requests with the
 * session token, and hands out that same set on later calls. The token operation gets the common
 * plugin and not this one, so fetching a token does not itself ask for a token.
 */
#include "sdk/qiz-config/opms/client/token/token_runtime_plugin.hpp"

#include "sdk/qiz-config/opms/client/token/refused_token_interceptor.hpp"
#include "sdk/qiz-config/opms/client/token/token_auth.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/no_cache.hpp"

namespace qiz::config::opms::client::token {

namespace runtime_api = qiz::forgix::runtime_api;

TokenRuntimePlugin::TokenRuntimePlugin(runtime_api::SharedRuntimePlugin common_plugin, qiz::forgix::types::Duration ttl) {
  TokenResolver resolver(build_token_operation(std::move(common_plugin), ttl));
  auto components = std::make_shared<runtime_api::RuntimeComponentsBuilder>("TokenRuntimePlugin");
  // The option resolver and the identity resolver must be registered under the same scheme id, or
  // the chosen scheme would find no identity. The resolver is copied for the identity side before
  // it is moved into the interceptor; both share one cache, so a token the interceptor forgets is
  // gone for the identity side too.
  components->with_auth_scheme(runtime_api::SharedAuthScheme::make<TokenAuthScheme>())
      .with_auth_scheme_option_resolver(runtime_api::SharedAuthSchemeOptionResolver::make<StaticAuthSchemeOptionResolver>(
          std::vector<runtime_api::AuthSchemeId>{token_scheme_id()}))
      .with_identity_cache(runtime_api::SharedIdentityCache::make<qiz::forgix::runtime::client::identity::NoCache>())
      .with_identity_resolver(token_scheme_id(),
                              runtime_api::SharedIdentityResolver(std::make_shared<const TokenResolver>(resolver)))
      .with_interceptor(runtime_api::SharedInterceptor::permanent(
          std::make_shared<const RefusedTokenInterceptor>(std::move(resolver))));
  components_ = std::move(components);
}

std::string TokenRuntimePlugin::debug() const {
  return "TokenRuntimePlugin { components: " + debug_text(*components_) + " }";
}

std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> TokenRuntimePlugin::runtime_components(
    const runtime_api::RuntimeComponentsBuilder&) const {
  return components_;
}

}  // namespace qiz::config::opms::client::token
