#include "sdk/qiz-forgix-types/endpoint.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {
namespace {

template <class V, class Render>
std::string map_text(const std::map<std::string, V>& entries, Render render) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : entries) parts.push_back(quoted_text(key) + ": " + render(value));
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::string quoted_list(const std::vector<std::string>& values) {
  std::vector<std::string> parts;
  for (const auto& value : values) parts.push_back(quoted_text(value));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::string debug_text(const AuthSchemeEntry& entry) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : entry.properties) parts.push_back(quoted_text(name) + ": " + debug_text(value));
  return fmt::format("AuthSchemeEntry {{ name: {}, properties: {{{}}} }}", quoted_text(entry.name), fmt::join(parts, ", "));
}

std::string debug_text(const Endpoint& endpoint) {
  return fmt::format("Endpoint {{ url: {}, headers: {}, properties: {}, auth_schemes: {} }}", quoted_text(endpoint.url),
                     map_text(endpoint.headers, quoted_list),
                     map_text(endpoint.properties, [](const Document& d) { return debug_text(d); }),
                     debug_string(endpoint.auth_schemes));
}

EndpointBuilder& EndpointBuilder::url(std::string url) {
  endpoint_.url = std::move(url);
  return *this;
}

EndpointBuilder& EndpointBuilder::header(std::string name, std::string value) {
  endpoint_.headers[std::move(name)].push_back(std::move(value));
  return *this;
}

EndpointBuilder& EndpointBuilder::property(std::string name, Document value) {
  endpoint_.properties.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

EndpointBuilder& EndpointBuilder::auth_scheme(AuthSchemeEntry entry) {
  endpoint_.auth_schemes.push_back(std::move(entry));
  return *this;
}

Endpoint EndpointBuilder::build() {
  if (endpoint_.url.empty()) fatal("URL was unset");
  return std::move(endpoint_);
}

}  // namespace qiz::forgix::types
