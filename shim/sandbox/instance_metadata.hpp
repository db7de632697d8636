#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace qiz::config::provider_config {
class ProviderConfig;
}  // namespace qiz::config::provider_config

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

// Clients of the SDK's metadata client, each built with its defaults on a
// copy of `config` (the shim's: the process environment and the real file
// system). A failed get's message is the metadata error with its causes
// ("failed to load OPMS session token: ...").
InstanceMetadataFactory opms_instance_metadata(const qiz::config::provider_config::ProviderConfig& config);

}  // namespace kelvo::shim::sandbox
