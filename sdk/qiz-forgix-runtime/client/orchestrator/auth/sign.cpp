#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/sign.hpp"

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/endpoint_auth_config.hpp"
#include "sdk/qiz-forgix-types/endpoint.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::orchestrator::auth {
namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kSignTarget = "qiz_forgix_runtime::client::orchestrator::auth";

// A chosen scheme that is no longer registered.
struct SchemeNotConfigured {
  std::string to_string() const { return "should be configured"; }
  friend std::string debug_text(const SchemeNotConfigured&) { return "\"should be configured\""; }
};

}  // namespace

std::expected<void, types::BoxError> sign_request(const runtime_api::AuthSchemeId& scheme_id,
                                                  const runtime_api::Identity& identity,
                                                  runtime_api::InterceptorContext& context,
                                                  const runtime_api::RuntimeComponents& components,
                                                  const types::ConfigBag& cfg) {
  const log::Span& span = runtime_api::call_span(cfg);
  log::log_in(span, log::Level::Trace, kSignTarget, {}, "signing request");
  runtime_api::HttpRequest* request = context.request_mut();
  if (!request) types::fatal("set during serialization");
  const auto* endpoint = cfg.load<types::Endpoint>();
  if (!endpoint) types::fatal("endpoint added to config bag by endpoint orchestrator");
  const auto scheme = components.auth_scheme(scheme_id);
  if (!scheme) return std::unexpected(types::box_error(SchemeNotConfigured{}));
  const runtime_api::Sign& signer = (*scheme)->signer();
  auto config = extract_endpoint_auth_scheme_config(*endpoint, scheme_id);
  if (!config) return std::unexpected(types::box_error(std::move(config.error())));
  if (log::log_enabled(log::Level::Trace, kSignTarget)) {
    const log::Field fields[] = {{"signer", signer.debug()}};
    log::write(log::Level::Trace, kSignTarget, "signing implementation", fields, span);
  }
  return signer.sign_http_request(*request, identity, *config, components, cfg);
}

}  // namespace qiz::forgix::runtime::client::orchestrator::auth
