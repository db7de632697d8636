#pragma once

#include <memory>
#include <string>

#include "sdk/qiz-config/opms/client/error.hpp"
#include "sdk/qiz-config/opms/client/token/token.hpp"
#include "sdk/qiz-config/opms/client/token/token_operation.hpp"
#include "sdk/qiz-forgix-runtime-api/identity_resolver.hpp"
#include "sdk/qiz-forgix-runtime/expiring_cache.hpp"

namespace qiz::config::opms::client::token {

// The session token of one metadata client: served from its cache until 120 s
// before expiry, then fetched again by one caller while the others wait.
// Copies share the cache.
class TokenResolver final : public qiz::forgix::runtime_api::IdentityResolver {
 public:
  explicit TokenResolver(TokenOperation refresh);

  // runtime_api::IdentityResolver
  std::string debug() const override;
  qiz::forgix::runtime_api::IdentityFuture resolve_identity(const qiz::forgix::runtime_api::RuntimeComponents& components,
                                                            const qiz::forgix::types::ConfigBag& cfg) const override;

  // Drops the cached token when it is still `value`: the service refused it.
  void forget(const qiz::forgix::runtime_api::HeaderValue& value) const;

 private:
  using Cache = qiz::forgix::runtime::ExpiringCache<Token, OpmsError>;
  struct Inner {
    Cache cache;
    TokenOperation refresh;
  };

  std::shared_ptr<const Inner> inner_;
};

}  // namespace qiz::config::opms::client::token
