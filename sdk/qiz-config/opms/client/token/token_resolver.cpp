/*
 * Supplies the session token as an identity, from a cache where possible and otherwise by invoking
 * the token operation. A call first tries the cache synchronously; on a miss it returns a future
 * that looks again and then loads through the cache's load_once. The cache and the operation sit
 * in one shared Inner, which the pending future also holds, so it can outlive the resolver that
 * started it. Calling forget removes a refused token, so that a later call fetches a new one.
 */
#include "sdk/qiz-config/opms/client/token/token_resolver.hpp"

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime/system_time_math.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::config::opms::client::token {

namespace {

namespace log = kelvo::platform::log;
namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

constexpr std::string_view kTarget = "qiz_config::opms::client::token";

runtime_api::Identity identity_of(Token token) {
  // Read before the move, since the order in which constructor arguments are evaluated is not
  // fixed.
  const types::SystemTime expiry = token.expiry;
  return runtime_api::Identity(std::make_shared<const Token>(std::move(token)), expiry);
}

void log_cache_hit(const log::Span& span, const Token& token, types::SystemTime now) {
  // Leaves early so that the field texts are not built when tracing is off.
  if (!log::log_enabled(log::Level::Trace, kTarget)) return;
  log::log_in(span, log::Level::Trace, kTarget,
              {{"buffer_time", types::duration_text(kTokenBufferTime)},
               {"expiration", debug_text(token.expiry)},
               {"now", debug_text(now)}},
              "loaded OPMS token from cache");
}

}  // namespace

TokenResolver::TokenResolver(TokenOperation refresh)
    : inner_(std::make_shared<const Inner>(Inner{Cache(kTokenBufferTime), std::move(refresh)})) {}

std::string TokenResolver::debug() const {
  return "TokenResolver(TokenResolverInner { cache: " + debug_text(inner_->cache) +
         ", refresh: Operation { service: " + inner_->refresh.service_name() +
         ", operation: " + inner_->refresh.operation_name() + " } })";
}

runtime_api::IdentityFuture TokenResolver::resolve_identity(const runtime_api::RuntimeComponents& components,
                                                            const types::ConfigBag& cfg) const {
  auto time_source = components.time_source();
  // Without a clock neither freshness nor expiry can be worked out, so a missing one is fatal and
  // not an identity error.
  if (!time_source) types::fatal("time source required for OPMS token caching");
  // A fresh token is answered at once, without a frame or the cache's lock.
  const types::SystemTime now = (*time_source)->now();
  const log::Span& span = runtime_api::call_span(cfg);
  if (auto fresh = inner_->cache.fresh_value(now)) {
    log_cache_hit(span, *fresh, now);
    return runtime_api::IdentityFuture::ready(identity_of(std::move(*fresh)));
  }
  // The token is fetched inside the span of the call that needs it.
  auto resolve = [](std::shared_ptr<const Inner> inner, qiz::forgix::async::SharedTimeSource time,
                    log::Span span) -> kelvo::platform::Awaitable<runtime_api::IdentityResult> {
    // The clock is read again because the future may run well after it was created.
    const types::SystemTime now = time->now();
    auto cached = co_await inner->cache.cached_value(now, span);
    if (cached) {
      log_cache_hit(span, *cached, now);
      co_return identity_of(std::move(*cached));
    }
    log::log_in(span, log::Level::Debug, kTarget, {}, "OPMS token cache miss");
    // Capturing by reference works because this coroutine's frame holds the captured objects and
    // stays suspended until load_once is done.
    auto load = [&inner, &time,
                 &span]() -> kelvo::platform::Awaitable<std::expected<std::pair<Token, types::SystemTime>, OpmsError>> {
      // Named, not a temporary in the co_await: GCC 12 destroys those twice.
      NoInput input;
      auto answer = co_await inner->refresh.invoke(std::move(input), span);
      // The lifetime is counted from the arrival of the answer, not from the sending of the
      // request. A token arriving at second 1000 with a lifetime of 21600 expires at 22600, and
      // the 120 s buffer makes it due for renewal around 22480.
      const types::SystemTime arrived = time->now();
      // The operation's error is boxed whole, because the credentials provider downcasts this
      // source to tell an unreachable service from a refusal.
      if (!answer) co_return std::unexpected(OpmsError::FailedToLoadToken{types::box_error(std::move(answer.error()))});
      const types::SystemTime expiry = qiz::forgix::runtime::later_by(arrived, answer->ttl);
      // The expiry goes out twice: inside the token for the identity, and beside it for the cache.
      co_return std::pair{Token{std::move(answer->value), expiry}, expiry};
    };
    auto token = co_await inner->cache.load_once(load);
    if (!token) co_return std::unexpected(types::box_error(std::move(token.error())));
    co_return identity_of(std::move(*token));
  };
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object, which is gone once this function
  // returns.
  return runtime_api::IdentityFuture::later(resolve(inner_, std::move(*time_source), span));
}

void TokenResolver::forget(const runtime_api::HeaderValue& value) const {
  // The caller knows the value but not the expiry, which is left empty. Comparing before removing
  // keeps a newer token in place when the refusal of an older one comes in late.
  inner_->cache.remove_if_equal(Token{value, {}});
}

}  // namespace qiz::config::opms::client::token
