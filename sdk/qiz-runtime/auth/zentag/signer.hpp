#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/auth_scheme.hpp"
#include "sdk/qiz-runtime/auth/zentag/signer_error.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"
#include "sdk/qiz-zentag/http_request/signing_params.hpp"

namespace qiz::runtime::auth::zentag {

namespace runtime_api = qiz::forgix::runtime_api;

inline constexpr std::string_view kZentagSchemeId = "zentag";

// Signs requests with the operation's signing config, the endpoint's
// overrides and the attempt's clock skew. Stateless.
class ZentagSigner final : public runtime_api::Sign {
 public:
  std::string debug() const override { return "ZentagSigner"; }
  std::expected<void, types::BoxError> sign_http_request(runtime_api::HttpRequest& request,
                                                         const runtime_api::Identity& identity,
                                                         runtime_api::AuthSchemeEndpointConfig endpoint_config,
                                                         const runtime_api::RuntimeComponents& components,
                                                         const types::ConfigBag& cfg) const override;

  // The params for `settings`; they refer into `identity` and `config`.
  // Warnings go into `span`, the call's.
  static std::expected<http_request::SigningParams, ZentagSignerError> signing_params(
      http_request::SigningSettings settings, const runtime_api::Identity& identity,
      const ZentagOperationSigningConfig& config, types::SystemTime time, const kelvo::platform::log::Span& span);
};

// The "zentag" scheme: the components' identity resolver for it and the signer above.
class ZentagAuthScheme final : public runtime_api::AuthScheme {
 public:
  std::string debug() const override { return "ZentagAuthScheme { signer: ZentagSigner }"; }
  runtime_api::AuthSchemeId scheme_id() const override { return {std::string(kZentagSchemeId)}; }
  std::optional<runtime_api::SharedIdentityResolver> identity_resolver(
      const runtime_api::RuntimeComponents& components) const override;
  const runtime_api::Sign& signer() const override { return signer_; }

 private:
  ZentagSigner signer_;
};

}  // namespace qiz::runtime::auth::zentag
