#pragma once

#include <optional>
#include <string>

namespace qiz::sdk::yrs::config::endpoint {

// What the endpoint rules decide on.
struct Params {
  // Goes into the host name verbatim; checked as a host label before it
  // gets here.
  std::optional<std::string> region{};
  bool use_dual_stack = false;
  bool use_fips = false;
  // A caller's endpoint URL, used as it stands.
  std::optional<std::string> endpoint{};

  friend bool operator==(const Params&, const Params&) = default;
};

// Params { region: Some(".."), use_dual_stack: false, use_fips: false, endpoint: None }
std::string debug_text(const Params& params);

}  // namespace qiz::sdk::yrs::config::endpoint
