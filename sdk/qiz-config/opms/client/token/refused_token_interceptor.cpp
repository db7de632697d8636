#include "sdk/qiz-config/opms/client/token/refused_token_interceptor.hpp"

#include "sdk/qiz-config/opms/client/token/token.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"

namespace qiz::config::opms::client::token {

namespace {

namespace runtime_api = qiz::forgix::runtime_api;

// The token this attempt carries; the signer appends it last.
struct SentToken {
  runtime_api::HeaderValue value;
  friend std::string debug_text(const SentToken&) { return "SentToken(\"** redacted **\")"; }
};

constexpr std::uint16_t kUnauthorized = 401;

}  // namespace

runtime_api::HookResult RefusedTokenInterceptor::read_before_transmit(runtime_api::ReadRequestView context,
                                                                      const Components&, Bag& cfg) const {
  const auto values = context.request().headers.get_all(kTokenHeader);
  if (values.empty()) {
    cfg.interceptor_state().unset<SentToken>();
  } else {
    cfg.interceptor_state().store_put(SentToken{values.back()});
  }
  return {};
}

runtime_api::HookResult RefusedTokenInterceptor::read_after_transmit(runtime_api::ReadResponseView context,
                                                                     const Components&, Bag& cfg) const {
  if (context.response().status != kUnauthorized) return {};
  if (const auto* sent = cfg.load<SentToken>()) resolver_.forget(sent->value);
  return {};
}

std::uint32_t RefusedTokenInterceptor::overridden_hooks() const {
  return runtime_api::hook_bit(runtime_api::Hook::ReadBeforeTransmit) |
         runtime_api::hook_bit(runtime_api::Hook::ReadAfterTransmit);
}

}  // namespace qiz::config::opms::client::token
