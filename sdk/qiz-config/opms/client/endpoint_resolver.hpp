#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sdk/qiz-config/opms/client/endpoint_mode.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/uri.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/endpoint.hpp"

namespace qiz::config::opms::client {

// Where the metadata client's requests go: a URI set on its builder, or
// whatever the environment and the selected profile say at each request.
struct EndpointSource {
  struct Explicit {
    forgix::runtime_api::Uri uri;
  };
  struct Env {
    provider_config::ProviderConfig config;
  };

  std::variant<Explicit, Env> source;

  friend std::string debug_text(const EndpointSource& source);
};

// Picks the metadata service's endpoint afresh for every request, so that a
// changed environment counts from the next request on. Holds no state of
// its own; the profile is read from the configuration's cache.
class OpmsEndpointResolver final : public forgix::runtime_api::EndpointResolver {
 public:
  OpmsEndpointResolver(std::shared_ptr<const EndpointSource> endpoint_source, std::optional<EndpointMode> mode_override)
      : endpoint_source_(std::move(endpoint_source)), mode_override_(mode_override) {}

  // EndpointResolver
  std::string debug() const override;

  // An endpoint with the chosen URL and nothing else, or a BuildError; the
  // operation's parameters play no part.
  forgix::runtime_api::NowOrLater<forgix::runtime_api::EndpointResult> resolve_endpoint(
      const forgix::runtime_api::EndpointResolverParams& params, const kelvo::platform::log::Span&) const override;

 private:
  std::shared_ptr<const EndpointSource> endpoint_source_;
  std::optional<EndpointMode> mode_override_;
};

}  // namespace qiz::config::opms::client
