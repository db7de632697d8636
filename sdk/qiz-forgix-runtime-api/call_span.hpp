#pragma once

#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/extensions.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::forgix::runtime_api {

// The span of the call an operation runs for. The orchestrator stores it in
// the operation's own layer before any plugin or hook runs, so that what is
// written during the call (auth, endpoint resolution, interceptors, identity
// caches, nested operations) is written inside it: a span cannot be kept as
// a thread's current one, since the call resumes on any io thread. A
// request carries it in its extensions to the connector, which is given
// nothing else of the call.
struct CallSpan {
  kelvo::platform::log::Span span;
  friend std::string debug_text(const CallSpan&) { return "CallSpan"; }
};

namespace detail {
inline const kelvo::platform::log::Span& span_of(const CallSpan* stored) {
  static const kelvo::platform::log::Span none;
  return stored ? stored->span : none;
}
}  // namespace detail

// The span of the call `cfg` belongs to; none outside an operation.
inline const kelvo::platform::log::Span& call_span(const types::ConfigBag& cfg) {
  return detail::span_of(cfg.load<CallSpan>());
}

// The span of the call a request with `extensions` is sent for; none when it
// is sent outside an operation.
inline const kelvo::platform::log::Span& call_span(const Extensions& extensions) {
  return detail::span_of(extensions.get<CallSpan>());
}

}  // namespace qiz::forgix::runtime_api
