#pragma once

#include <string>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/auth_scheme.hpp"
#include "sdk/qiz-forgix-runtime-api/auth_scheme_option_resolver.hpp"

namespace qiz::config::opms::client::token {

// The scheme id of the session token; the same text as its header.
const qiz::forgix::runtime_api::AuthSchemeId& token_scheme_id();

// Appends the session token to the request, still marked sensitive.
class TokenSigner final : public qiz::forgix::runtime_api::Sign {
 public:
  std::string debug() const override { return "TokenSigner"; }
  std::expected<void, qiz::forgix::types::BoxError> sign_http_request(
      qiz::forgix::runtime_api::HttpRequest& request, const qiz::forgix::runtime_api::Identity& identity,
      qiz::forgix::runtime_api::AuthSchemeEndpointConfig endpoint_config,
      const qiz::forgix::runtime_api::RuntimeComponents& components,
      const qiz::forgix::types::ConfigBag& cfg) const override;
};

// The session token as an auth scheme: its resolver is whatever the
// components register for its id.
class TokenAuthScheme final : public qiz::forgix::runtime_api::AuthScheme {
 public:
  std::string debug() const override { return "TokenAuthScheme { signer: TokenSigner }"; }
  qiz::forgix::runtime_api::AuthSchemeId scheme_id() const override { return token_scheme_id(); }
  std::optional<qiz::forgix::runtime_api::SharedIdentityResolver> identity_resolver(
      const qiz::forgix::runtime_api::RuntimeComponents& components) const override;
  const qiz::forgix::runtime_api::Sign& signer() const override { return signer_; }

 private:
  TokenSigner signer_;
};

// The same options, in order, whatever is asked.
class StaticAuthSchemeOptionResolver final : public qiz::forgix::runtime_api::AuthSchemeOptionResolver {
 public:
  explicit StaticAuthSchemeOptionResolver(std::vector<qiz::forgix::runtime_api::AuthSchemeId> options)
      : options_(std::move(options)) {}
  std::string debug() const override;
  qiz::forgix::runtime_api::NowOrLater<qiz::forgix::runtime_api::AuthSchemeOptionsResult> resolve_auth_scheme_options(
      const qiz::forgix::runtime_api::AuthSchemeOptionResolverParams& params, const qiz::forgix::types::ConfigBag& cfg,
      const qiz::forgix::runtime_api::RuntimeComponents& components) const override;

 private:
  std::vector<qiz::forgix::runtime_api::AuthSchemeId> options_;
};

}  // namespace qiz::config::opms::client::token
