/*
 * Answers which auth schemes an operation may use by looking up its name in the overrides and
 * falling back to the service's list. The lookup is exact and an override replaces the defaults
 * whole.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/auth_scheme_resolver.hpp"

#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

namespace runtime_api = forgix::runtime_api;

runtime_api::AuthSchemeOptionsResult DefaultAuthSchemeResolver::options_for(
    const runtime_api::AuthSchemeOptionResolverParams& params) const {
  const auto* auth = params.get<AuthParams>();
  // The parameters arrive type-erased, so another type is reported as an error, not taken as a
  // request for the defaults.
  if (!auth) return std::unexpected(forgix::types::text_error("params of expected type was not present"));
  const auto found = operation_overrides_.find(auth->operation_name);
  return found != operation_overrides_.end() ? found->second : service_defaults_;
}

std::string DefaultAuthSchemeResolver::debug() const {
  std::string defaults;
  for (const auto& option : service_defaults_) defaults += (defaults.empty() ? "" : ", ") + debug_text(option);
  return "DefaultAuthSchemeResolver { service_defaults: [" + defaults + "], operation_overrides: {" +
         std::to_string(operation_overrides_.size()) + " operations} }";
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
