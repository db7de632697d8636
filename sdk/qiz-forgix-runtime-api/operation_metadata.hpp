#pragma once

#include <string>

namespace qiz::forgix::runtime_api {

// Names of the operation being invoked, stored in the operation's layer.
struct Metadata {
  std::string operation;
  std::string service;

  friend std::string debug_text(const Metadata& metadata) {
    return "Metadata { operation: \"" + metadata.operation + "\", service: \"" + metadata.service + "\" }";
  }
};

// Set when the operation's responses carry secrets: their bodies are never logged.
struct SensitiveOutput {
  friend std::string debug_text(const SensitiveOutput&) { return "SensitiveOutput"; }
};

}  // namespace qiz::forgix::runtime_api
