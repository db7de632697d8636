#pragma once

#include <optional>
#include <string>

namespace qiz::forgix::runtime_api {

// The HTTP library behind a client, as the user agent reports it.
struct ConnectorMetadata {
  std::string name;
  std::optional<std::string> version;

  friend bool operator==(const ConnectorMetadata&, const ConnectorMetadata&) = default;
};

}  // namespace qiz::forgix::runtime_api
