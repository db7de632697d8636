#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvo::shim::oci {

// One entry of an OCI runtime spec's "mounts", as config.json gives it. The
// texts are bytes as read: they need not be valid UTF-8.
struct Mount {
  std::string destination;
  std::optional<std::string> source;
  std::optional<std::vector<std::string>> options;
};

}  // namespace kelvo::shim::oci
