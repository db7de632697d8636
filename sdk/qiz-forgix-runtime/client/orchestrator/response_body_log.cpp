#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/phases.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace log = kelvo::platform::log;

namespace {

constexpr std::string_view kHttpTarget = "qiz_forgix_runtime::client::orchestrator::http";

}  // namespace

// A sensitive body (a session token, role credentials with their secret key)
// is never written, whatever the environment asks: the log is no place for
// secrets.
void log_response_body(const runtime_api::HttpResponse& response, const types::ConfigBag& cfg,
                       const log::Span& span) {
  if (!log::log_enabled(log::Level::Trace, kHttpTarget)) return;
  const bool sensitive = cfg.load<runtime_api::SensitiveOutput>() != nullptr;
  log::log_in(span, log::Level::Trace, kHttpTarget,
              {{"response", sensitive ? "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true" : debug_text(response)}},
              "read HTTP response body");
}

}  // namespace qiz::forgix::runtime::client::orchestrator
