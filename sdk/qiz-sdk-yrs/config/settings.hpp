#pragma once

#include <string>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

// Settings of the file-system client that feed its endpoint parameters.
namespace qiz::sdk::yrs::config {

// Whether to use the dual-stack endpoint.
struct UseDualStack {
  bool value = false;
  friend std::string debug_text(const UseDualStack& flag) { return flag.value ? "UseDualStack(true)" : "UseDualStack(false)"; }
};

// Whether to use the FIPS endpoint.
struct UseFips {
  bool value = false;
  friend std::string debug_text(const UseFips& flag) { return flag.value ? "UseFips(true)" : "UseFips(false)"; }
};

// A caller's endpoint URL in place of the rules' answer.
struct EndpointUrl {
  std::string url;
  friend std::string debug_text(const EndpointUrl& endpoint) {
    return "EndpointUrl(" + forgix::types::quoted_text(endpoint.url) + ")";
  }
};

}  // namespace qiz::sdk::yrs::config
