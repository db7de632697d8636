#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

// The host's instance metadata service, as the sandbox start reads it.
namespace kelvo::shim::sandbox {

class InstanceMetadataClient {
 public:
  virtual ~InstanceMetadataClient() = default;

  // The text at `path` ("/latest/meta-data/mac"), or why it could not be read.
  virtual platform::Awaitable<platform::Result<std::string>> get(std::string path) = 0;
};

// Builds a client with the default settings; each user builds its own.
using InstanceMetadataFactory = std::function<std::shared_ptr<InstanceMetadataClient>()>;

inline constexpr std::string_view kInstanceMetadataUnavailable =
    "instance metadata client not available in this build";

// What this build has: clients whose every get fails with
// kInstanceMetadataUnavailable, which callers take as an unreachable service.
InstanceMetadataFactory unavailable_instance_metadata();

}  // namespace kelvo::shim::sandbox
