#include "sdk/qiz-forgix-runtime/client/orchestrator/endpoints.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_prefix.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"
#include "sdk/qiz-forgix-types/resolve_endpoint_error.hpp"

namespace qiz::forgix::runtime::client::orchestrator {
namespace {

using runtime_api::HttpError;
using runtime_api::Uri;

constexpr std::string_view kTarget = "qiz_forgix_runtime::client::orchestrator::endpoints";

// Appends the endpoint's path (query dropped, with a warning) joined to the
// request's path and query by exactly one slash. The warning goes into `span`.
void append_merged_paths(std::string& out, boost::urls::url_view endpoint, const Uri& request,
                         const kelvo::platform::log::Span& span) {
  if (endpoint.encoded_path().empty() && !endpoint.has_query()) {
    request.append_path_and_query(out);
    return;
  }
  if (endpoint.has_query()) {
    kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Warn, kTarget,
                                 {{"query", std::string(endpoint.encoded_query())}},
                                 "query specified in endpoint will be ignored during endpoint resolution");
  }
  std::string_view endpoint_path = endpoint.encoded_path();
  if (endpoint_path.empty()) endpoint_path = "/";
  if (endpoint_path.ends_with('/')) endpoint_path.remove_suffix(1);
  out.append(endpoint_path).append(1, '/');
  const std::size_t rest = out.size();
  request.append_path_and_query(out);
  if (out.size() > rest && out[rest] == '/') out.erase(rest, 1);
}

// The endpoint URL read in place; for any other form than an absolute URL,
// what it lacks.
std::expected<boost::urls::url_view, HttpError> endpoint_view(std::string_view endpoint_url) {
  if (auto absolute = Uri::absolute_view(endpoint_url)) return *absolute;
  auto endpoint = Uri::parse(endpoint_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (!endpoint->parsed().has_authority()) return std::unexpected(HttpError(HttpError::Kind::MissingAuthority));
  return std::unexpected(HttpError(HttpError::Kind::MissingScheme));
}

std::expected<Uri, HttpError> endpoint_uri_for(std::string_view endpoint_url, const Uri& request_uri,
                                               const kelvo::platform::log::Span& span) {
  const auto endpoint = endpoint_view(endpoint_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Built by appends: this runs on every request.
  std::string text(endpoint->scheme());
  text.append("://").append(endpoint->encoded_authority());
  append_merged_paths(text, *endpoint, request_uri, span);
  auto merged = Uri::parse(text);
  if (!merged) return std::unexpected(HttpError(HttpError::Kind::InvalidUriParts));
  return merged;
}

// The endpoint URL with the host prefix in front of its authority.
std::expected<std::string, HttpError> prefixed_url(const std::string& url, const runtime_api::EndpointPrefix& prefix) {
  auto parsed = Uri::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& uri = parsed->parsed();
  std::string prefixed = fmt::format("{}://{}{}", std::string_view(uri.scheme()), prefix.prefix,
                                     std::string_view(uri.encoded_authority()));
  parsed->append_path_and_query(prefixed);
  return prefixed;
}

std::expected<void, HttpError> apply_headers(const types::Endpoint& endpoint, runtime_api::Headers& headers) {
  for (const auto& [name, values] : endpoint.headers) {
    headers.remove(name);
    for (const auto& value : values) {
      auto appended = headers.append(name, value);
      if (!appended) return appended;
    }
  }
  return {};
}

}  // namespace

std::expected<void, types::BoxError> apply_endpoint(const types::Endpoint& endpoint, runtime_api::HttpRequest* request,
                                                    const types::ConfigBag& cfg) {
  const auto* prefix = cfg.load<runtime_api::EndpointPrefix>();
  const kelvo::platform::log::Span& span = runtime_api::call_span(cfg);
  if (kelvo::platform::log::log_enabled(kelvo::platform::log::Level::Debug, kTarget)) {
    const std::string prefix_text = prefix ? "Some(" + types::quoted_text(prefix->prefix) + ")" : "None";
    kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Debug, kTarget, {{"endpoint_prefix", prefix_text}},
                                 "will apply endpoint {}", debug_text(endpoint));
  }
  if (!request) types::fatal("set during serialization");

  std::string prefixed;
  if (prefix) {
    auto made = prefixed_url(endpoint.url, *prefix);
    if (!made) return std::unexpected(types::box_error(made.error()));
    prefixed = std::move(*made);
  }
  const std::string_view url = prefix ? std::string_view(prefixed) : std::string_view(endpoint.url);
  auto uri = endpoint_uri_for(url, request->uri, span);
  if (!uri) {
    return std::unexpected(types::box_error(types::ResolveEndpointError(
        fmt::format("failed to apply endpoint `{}` to request `{}`", url, debug_text(*request)),
        types::box_error(uri.error()))));
  }
  request->uri = std::move(*uri);
  if (auto applied = apply_headers(endpoint, request->headers); !applied) {
    return std::unexpected(types::box_error(applied.error()));
  }
  return {};
}

}  // namespace qiz::forgix::runtime::client::orchestrator
