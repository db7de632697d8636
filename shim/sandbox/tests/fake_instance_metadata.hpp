// An instance metadata client over a map of documents, recording the paths asked for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shim/sandbox/instance_metadata.hpp"

namespace kelvo::shim::sandbox::testing {

class MapInstanceMetadata final : public InstanceMetadataClient {
 public:
  explicit MapInstanceMetadata(std::map<std::string, std::string> documents) : documents_(std::move(documents)) {}

  platform::Awaitable<platform::Result<std::string>> get(std::string path) override {
    asked.push_back(path);
    const auto found = documents_.find(path);
    if (found == documents_.end()) co_return std::unexpected(platform::Error("404 Not Found: " + path));
    co_return found->second;
  }

  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> documents_;
};

// A factory whose clients are all `client`.
inline InstanceMetadataFactory factory_of(std::shared_ptr<MapInstanceMetadata> client) {
  return [client] { return client; };
}

// Clients that find no document, for fixtures that do not look at the
// service: the shim's own default would reach the machine's.
inline InstanceMetadataFactory no_instance_metadata() {
  return factory_of(std::make_shared<MapInstanceMetadata>(std::map<std::string, std::string>{}));
}

}  // namespace kelvo::shim::sandbox::testing
