#pragma once

#include <expected>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/auth_scheme_id.hpp"
#include "sdk/qiz-forgix-runtime-api/identity.hpp"
#include "sdk/qiz-forgix-runtime-api/now_or_later.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"
#include "sdk/qiz-forgix-types/endpoint.hpp"

namespace qiz::forgix::runtime::client::orchestrator::auth {

// Set in the bag: the endpoint is resolved on its own, not during auth
// selection. Absent or unset: each candidate scheme resolves one.
struct AuthSchemeAndEndpointOrchestrationV2 {
  friend std::string debug_text(const AuthSchemeAndEndpointOrchestrationV2&) {
    return "AuthSchemeAndEndpointOrchestrationV2";
  }
};

struct SelectedAuth {
  runtime_api::AuthSchemeId scheme_id;
  runtime_api::Identity identity;
  // Resolved for the choice when selection resolves endpoints.
  std::optional<types::Endpoint> endpoint;
};

// Chooses the first auth option that has a registered scheme, an identity
// resolver and (when it resolves endpoints) a place in the endpoint's auth
// configuration, and resolves its identity. The option's properties and the
// identity's feature layer are pushed onto the bag. Errors of the options
// resolver, the endpoint resolver and the identity come back unchanged; no
// fitting option gives NoMatchingAuthSchemeError. Ready at once when every
// answer it needs is (a cached identity).
runtime_api::NowOrLater<std::expected<SelectedAuth, types::BoxError>> select_scheme_and_identity(
    const runtime_api::RuntimeComponents& components, types::ConfigBag& cfg);

}  // namespace qiz::forgix::runtime::client::orchestrator::auth
