#include "sdk/qiz-config/opms/client/token/token_auth.hpp"

#include "sdk/qiz-config/opms/client/token/token.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::config::opms::client::token {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

// Made once: every request looks its identity resolver up by it.
const runtime_api::AuthSchemeId& token_scheme_id() {
  static const runtime_api::AuthSchemeId id{std::string(kTokenHeader)};
  return id;
}

std::expected<void, types::BoxError> TokenSigner::sign_http_request(runtime_api::HttpRequest& request,
                                                                    const runtime_api::Identity& identity,
                                                                    runtime_api::AuthSchemeEndpointConfig,
                                                                    const runtime_api::RuntimeComponents&,
                                                                    const types::ConfigBag&) const {
  const Token* token = identity.data<Token>();
  if (!token) types::fatal("correct type");
  // The parser admitted the value, so appending it cannot fail.
  if (!request.headers.append(kTokenHeader, token->value)) types::fatal("a token is a valid header value");
  return {};
}

std::optional<runtime_api::SharedIdentityResolver> TokenAuthScheme::identity_resolver(
    const runtime_api::RuntimeComponents& components) const {
  return components.identity_resolver(token_scheme_id());
}

std::string StaticAuthSchemeOptionResolver::debug() const {
  return "StaticAuthSchemeOptionResolver { auth_scheme_options: " + types::debug_string(options_) + " }";
}

runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult>
StaticAuthSchemeOptionResolver::resolve_auth_scheme_options(const runtime_api::AuthSchemeOptionResolverParams&,
                                                            const types::ConfigBag&,
                                                            const runtime_api::RuntimeComponents&) const {
  std::vector<runtime_api::AuthSchemeOption> options;
  options.reserve(options_.size());
  for (const auto& id : options_) options.push_back({id, std::nullopt});
  return runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult>::ready(std::move(options));
}

}  // namespace qiz::config::opms::client::token
