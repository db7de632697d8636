#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sdk/qiz-forgix-types/document.hpp"

namespace qiz::forgix::types {

// A typed auth-scheme entry of an endpoint: its name and settings in order.
struct AuthSchemeEntry {
  std::string name;
  std::vector<std::pair<std::string, Document>> properties;

  friend bool operator==(const AuthSchemeEntry&, const AuthSchemeEntry&) = default;
};

// A resolved endpoint: where requests go, the headers it requires on every
// request, and what the resolver said about it.
struct Endpoint {
  std::string url;
  std::map<std::string, std::vector<std::string>> headers;
  std::map<std::string, Document> properties;
  std::vector<AuthSchemeEntry> auth_schemes;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Endpoint { url: "..", headers: {..}, properties: {..}, auth_schemes: [..] }
std::string debug_text(const Endpoint& endpoint);
std::string debug_text(const AuthSchemeEntry& entry);

class EndpointBuilder {
 public:
  EndpointBuilder& url(std::string url);
  // Adds a value to the header's list.
  EndpointBuilder& header(std::string name, std::string value);
  EndpointBuilder& property(std::string name, Document value);
  EndpointBuilder& auth_scheme(AuthSchemeEntry entry);
  // Stops the program with "URL was unset" when no URL was set: every
  // resolver sets one.
  Endpoint build();

 private:
  Endpoint endpoint_;
};

}  // namespace qiz::forgix::types
