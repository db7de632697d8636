#pragma once

#include <cstddef>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

// The steps of one operation. None returns an error: every failure is
// recorded in the context, whose outcome the caller reads afterwards.
namespace qiz::forgix::runtime::client::orchestrator {

// The most response body bytes an attempt reads into memory. A response is
// a network peer's to choose; 16 MiB matches the JSON document limit.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{16} << 20;

// In the bag: another limit than kMaxResponseBodyBytes (tests use small ones).
struct MaxResponseBodyBytes {
  std::size_t bytes;
  friend std::string debug_text(const MaxResponseBodyBytes& max) {
    return "MaxResponseBodyBytes(" + std::to_string(max.bytes) + ")";
  }
};

// Serializes the input, asks the retry strategy for the first attempt,
// saves the request checkpoint and runs the attempt loop.
kelvo::platform::Awaitable<void> try_op(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                        const runtime_api::RuntimeComponents& components,
                                        runtime_api::StopPoint stop_point, const kelvo::platform::log::Span& span);

// The completion hooks; their failures are recorded and both always run.
void finally_op(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                const runtime_api::RuntimeComponents& components, const kelvo::platform::log::Span& span);

// Attempts until the retry strategy says no, each under the attempt timeout.
kelvo::platform::Awaitable<void> attempt_loop(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                              const runtime_api::RuntimeComponents& components,
                                              runtime_api::StopPoint stop_point,
                                              const kelvo::platform::log::Span& span);

// One attempt: auth, endpoint, signing, transmit and deserialization.
kelvo::platform::Awaitable<void> try_attempt(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                             const runtime_api::RuntimeComponents& components,
                                             runtime_api::StopPoint stop_point,
                                             const kelvo::platform::log::Span& span);

// Writes the fully read response at trace level, never the body of an
// operation whose output is sensitive.
void log_response_body(const runtime_api::HttpResponse& response, const types::ConfigBag& cfg,
                       const kelvo::platform::log::Span& span);

}  // namespace qiz::forgix::runtime::client::orchestrator
