#include "sdk/qiz-config/opms/client/endpoint_resolver.hpp"

#include <string_view>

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

Endpoint endpoint_at(std::string_view url) { return forgix::types::EndpointBuilder().url(std::string(url)).build(); }

Resolution failure(BuildError error) { return std::unexpected(forgix::types::box_error(std::move(error))); }

// Requests need a scheme and a host to go to: a path or a bare host is refused.
std::expected<Uri, HttpError> parse_endpoint_uri(std::string_view text) {
  auto uri = Uri::parse(text);
  if (!uri) return uri;
  if (!uri->parsed().has_scheme()) return std::unexpected(HttpError(HttpError::Kind::MissingScheme));
  if (!uri->parsed().has_authority()) return std::unexpected(HttpError(HttpError::Kind::MissingAuthority));
  return uri;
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

// `config` lives in the resolver's endpoint source, which the caller holds.
Awaitable<Resolution> resolve_from_env(const provider_config::ProviderConfig& config,
                                       std::optional<EndpointMode> mode_override) {
  const auto profile = co_await config.profile();
  if (auto endpoint = setting(config, profile.get(), kEndpointVariable, kEndpointKey)) {
    auto uri = parse_endpoint_uri(*endpoint);
    if (!uri) co_return failure(BuildError::invalid_endpoint_uri(std::move(uri.error())));
    co_return endpoint_at(uri->as_str());
  }
  EndpointMode mode = EndpointMode::IpV4;
  if (mode_override) {
    mode = *mode_override;
  } else if (auto text = setting(config, profile.get(), kEndpointModeVariable, kEndpointModeKey)) {
    auto parsed = parse_endpoint_mode(*text);
    if (!parsed) co_return failure(BuildError::invalid_endpoint_mode(std::move(parsed.error())));
    mode = *parsed;
  }
  co_return endpoint_at(endpoint_of(mode));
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
    const forgix::runtime_api::EndpointResolverParams& /*params*/) const {
  return forgix::runtime_api::NowOrLater<Resolution>::later(resolve());
}

Awaitable<Resolution> OpmsEndpointResolver::resolve() const {
  const auto source = endpoint_source_;
  const auto mode_override = mode_override_;
  if (const auto* given = std::get_if<EndpointSource::Explicit>(&source->source)) {
    if (mode_override) {
      log::log_in({}, log::Level::Warn, "qiz_config::opms::client",
                  {{"endpoint", std::string(given->uri.as_str())}, {"mode", std::string(debug_text(*mode_override))}},
                  "Endpoint mode override was set in combination with an explicit endpoint. The mode override will be "
                  "ignored.");
    }
    co_return endpoint_at(given->uri.as_str());
  }
  co_return co_await resolve_from_env(std::get<EndpointSource::Env>(source->source).config, mode_override);
}

}  // namespace qiz::config::opms::client
