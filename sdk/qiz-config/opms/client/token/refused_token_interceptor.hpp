#pragma once

#include <string>
#include <string_view>

#include "sdk/qiz-config/opms/client/token/token_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"

namespace qiz::config::opms::client::token {

// A metadata service that restarted or revoked its tokens answers 401 to the
// cached one until it would expire (hours). This notes the token each attempt
// carries and, on a 401, drops it from the cache unless another request has
// already replaced it, so the retry loads a new one.
class RefusedTokenInterceptor final : public qiz::forgix::runtime_api::Intercept {
 public:
  explicit RefusedTokenInterceptor(TokenResolver resolver) : resolver_(std::move(resolver)) {}

  std::string debug() const override { return "RefusedTokenInterceptor"; }
  std::string_view name() const override { return "RefusedTokenInterceptor"; }
  qiz::forgix::runtime_api::HookResult read_before_transmit(qiz::forgix::runtime_api::ReadRequestView context,
                                                            const Components& components, Bag& cfg) const override;
  qiz::forgix::runtime_api::HookResult read_after_transmit(qiz::forgix::runtime_api::ReadResponseView context,
                                                           const Components& components, Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override;

 private:
  TokenResolver resolver_;
};

}  // namespace qiz::config::opms::client::token
