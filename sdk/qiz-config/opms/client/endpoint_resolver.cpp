#include "sdk/qiz-config/opms/client/endpoint_resolver.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/log/logger.hpp"
#include "sdk/qiz-config/opms/client/build_error.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::config::opms::client {
namespace {

namespace log = kelvo::platform::log;
using forgix::runtime_api::HttpError;
using forgix::runtime_api::Uri;
using forgix::types::BoxError;
using forgix::types::Endpoint;
using kelvo::platform::Awaitable;

constexpr std::string_view kEndpointVariable = "QIZ_VX9_METADATA_SERVICE_ENDPOINT";
constexpr std::string_view kEndpointModeVariable = "QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE";
constexpr std::string_view kEndpointKey = "vx9_metadata_service_endpoint";
constexpr std::string_view kEndpointModeKey = "vx9_metadata_service_endpoint_mode";

using Resolution = std::expected<Endpoint, BoxError>;

Endpoint endpoint_at(std::string url) { return forgix::types::EndpointBuilder().url(std::move(url)).build(); }

Resolution failure(BuildError error) { return std::unexpected(forgix::types::box_error(std::move(error))); }

// Requests need a scheme and a host to go to: a path or a bare host is
// refused. An absolute URL is checked in place, without a copy.
std::expected<void, HttpError> check_endpoint_uri(std::string_view text) {
  if (Uri::absolute_view(text)) return {};
  auto uri = Uri::parse(text);
  if (!uri) return std::unexpected(uri.error());
  if (!uri->parsed().has_scheme()) return std::unexpected(HttpError(HttpError::Kind::MissingScheme));
  return std::unexpected(HttpError(HttpError::Kind::MissingAuthority));
}

// The first of: the variable, else the selected profile's key.
std::optional<std::string> setting(const provider_config::ProviderConfig& config,
                                   const runtime::env_config::ConfigSections* profile, std::string_view variable,
                                   std::string_view key) {
  if (auto value = config.env().get(variable)) return std::move(*value);
  if (!profile) return std::nullopt;
  if (auto value = profile->get(key)) return std::string(*value);
  return std::nullopt;
}

// The endpoint the environment and the loaded profile (null: none) choose.
Resolution resolve_with_profile(const provider_config::ProviderConfig& config,
                                const runtime::env_config::ConfigSections* profile,
                                std::optional<EndpointMode> mode_override) {
  if (auto endpoint = setting(config, profile, kEndpointVariable, kEndpointKey)) {
    if (auto checked = check_endpoint_uri(*endpoint); !checked) {
      return failure(BuildError::invalid_endpoint_uri(std::move(checked.error())));
    }
    return endpoint_at(std::move(*endpoint));
  }
  EndpointMode mode = EndpointMode::IpV4;
  if (mode_override) {
    mode = *mode_override;
  } else if (auto text = setting(config, profile, kEndpointModeVariable, kEndpointModeKey)) {
    auto parsed = parse_endpoint_mode(*text);
    if (!parsed) return failure(BuildError::invalid_endpoint_mode(std::move(parsed.error())));
    mode = *parsed;
  }
  return endpoint_at(std::string(endpoint_of(mode)));
}

// The same once the profile is loaded, which the call in `span` may do; the
// frame keeps the source alive.
Awaitable<Resolution> resolve_after_loading(std::shared_ptr<const EndpointSource> source,
                                            std::optional<EndpointMode> mode_override, log::Span span) {
  const auto& config = std::get<EndpointSource::Env>(source->source).config;
  const auto profile = co_await config.profile(std::move(span));
  co_return resolve_with_profile(config, profile.get(), mode_override);
}

}  // namespace

std::string debug_text(const EndpointSource& source) {
  if (const auto* given = std::get_if<EndpointSource::Explicit>(&source.source)) {
    return "Explicit(" + forgix::types::quoted_text(given->uri.as_str()) + ")";
  }
  return "Env(" + debug_text(std::get<EndpointSource::Env>(source.source).config) + ")";
}

std::string OpmsEndpointResolver::debug() const {
  return "OpmsEndpointResolver { endpoint_source: " + debug_text(*endpoint_source_) + ", mode_override: " +
         (mode_override_ ? "Some(" + std::string(debug_text(*mode_override_)) + ")" : std::string("None")) + " }";
}

forgix::runtime_api::NowOrLater<Resolution> OpmsEndpointResolver::resolve_endpoint(
    const forgix::runtime_api::EndpointResolverParams& /*params*/, const kelvo::platform::log::Span& span) const {
  using Answer = forgix::runtime_api::NowOrLater<Resolution>;
  if (const auto* given = std::get_if<EndpointSource::Explicit>(&endpoint_source_->source)) {
    if (mode_override_) {
      log::log_in(span, log::Level::Warn, "qiz_config::opms::client",
                  {{"endpoint", std::string(given->uri.as_str())}, {"mode", std::string(debug_text(*mode_override_))}},
                  "Endpoint mode override was set in combination with an explicit endpoint. The mode override will be "
                  "ignored.");
    }
    return Answer::ready(endpoint_at(std::string(given->uri.as_str())));
  }
  // Once the profile is loaded the answer needs no wait, nor a frame.
  const auto& config = std::get<EndpointSource::Env>(endpoint_source_->source).config;
  if (const auto profile = config.loaded_profile()) {
    return Answer::ready(resolve_with_profile(config, profile->get(), mode_override_));
  }
  return Answer::later(resolve_after_loading(endpoint_source_, mode_override_, span));
}

}  // namespace qiz::config::opms::client
