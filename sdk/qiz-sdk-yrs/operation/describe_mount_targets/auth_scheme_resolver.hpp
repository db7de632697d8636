#pragma once

#include <map>
#include <string>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/auth_scheme_option_resolver.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// What the client's auth-scheme choice is keyed on.
struct AuthParams {
  std::string operation_name;
  friend std::string debug_text(const AuthParams& params) {
    return "Params { operation_name: \"" + params.operation_name + "\" }";
  }
};

// The client's auth-scheme options: an operation's own list when it has
// one, else the service's.
class DefaultAuthSchemeResolver final : public forgix::runtime_api::AuthSchemeOptionResolver {
 public:
  using Options = std::vector<forgix::runtime_api::AuthSchemeOption>;

  DefaultAuthSchemeResolver(Options service_defaults, std::map<std::string, Options, std::less<>> operation_overrides)
      : service_defaults_(std::move(service_defaults)), operation_overrides_(std::move(operation_overrides)) {}

  // The options for `params`, which must be AuthParams.
  forgix::runtime_api::AuthSchemeOptionsResult options_for(
      const forgix::runtime_api::AuthSchemeOptionResolverParams& params) const;

  std::string debug() const override;
  forgix::runtime_api::NowOrLater<forgix::runtime_api::AuthSchemeOptionsResult> resolve_auth_scheme_options(
      const forgix::runtime_api::AuthSchemeOptionResolverParams& params, const forgix::types::ConfigBag&,
      const forgix::runtime_api::RuntimeComponents&) const override {
    return forgix::runtime_api::NowOrLater<forgix::runtime_api::AuthSchemeOptionsResult>::ready(options_for(params));
  }

 private:
  Options service_defaults_;
  std::map<std::string, Options, std::less<>> operation_overrides_;
};

}  // namespace qiz::sdk::yrs::describe_mount_targets
