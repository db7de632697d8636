#pragma once

#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::forgix::runtime_api {

// The span of the call an operation runs for. The orchestrator stores it in
// the operation's own layer before any plugin or hook runs, so that what is
// written during the call (auth, endpoint resolution, interceptors, identity
// caches, nested operations) is written inside it: a span cannot be kept as
// a thread's current one, since the call resumes on any io thread.
struct CallSpan {
  kelvo::platform::log::Span span;
  friend std::string debug_text(const CallSpan&) { return "CallSpan"; }
};

// The span of the call `cfg` belongs to; none outside an operation.
inline const kelvo::platform::log::Span& call_span(const types::ConfigBag& cfg) {
  static const kelvo::platform::log::Span none;
  const auto* stored = cfg.load<CallSpan>();
  return stored ? stored->span : none;
}

}  // namespace qiz::forgix::runtime_api
