#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::shim::oci {

// One entry of an OCI runtime spec's "mounts", as config.json gives it. The
// texts are bytes as read: they need not be valid UTF-8.
struct Mount {
  std::string destination;
  std::optional<std::string> source;
  std::optional<std::vector<std::string>> options;
  // The entry's other members ("type", id mappings, ...), passed on as read.
  nlohmann::json unmodelled = nlohmann::json::object();
};

}  // namespace kelvo::shim::oci
