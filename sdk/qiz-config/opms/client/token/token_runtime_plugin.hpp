#pragma once

#include <memory>
#include <string>

#include "sdk/qiz-config/opms/client/token/token_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"

namespace qiz::config::opms::client::token {

// Makes the session token the identity of every metadata request: the token
// auth scheme as the only option, no identity cache (the resolver caches),
// the resolver, and a watch that drops a token the service answers 401 to.
class TokenRuntimePlugin final : public qiz::forgix::runtime_api::RuntimePlugin {
 public:
  // The token operation runs over `common_plugin` and asks for `ttl`.
  TokenRuntimePlugin(qiz::forgix::runtime_api::SharedRuntimePlugin common_plugin, qiz::forgix::types::Duration ttl);

  std::string debug() const override;
  std::shared_ptr<const qiz::forgix::runtime_api::RuntimeComponentsBuilder> runtime_components(
      const qiz::forgix::runtime_api::RuntimeComponentsBuilder& current) const override;
  bool fixed_components() const override { return true; }

 private:
  std::shared_ptr<const qiz::forgix::runtime_api::RuntimeComponentsBuilder> components_;
};

}  // namespace qiz::config::opms::client::token
