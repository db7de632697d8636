#include "shim/sandbox/instance_metadata.hpp"

namespace kelvo::shim::sandbox {

namespace {

class UnavailableInstanceMetadata final : public InstanceMetadataClient {
 public:
  platform::Awaitable<platform::Result<std::string>> get(std::string) override {
    co_return std::unexpected(platform::Error(std::string(kInstanceMetadataUnavailable)));
  }
};

}  // namespace

InstanceMetadataFactory unavailable_instance_metadata() {
  return [] { return std::make_shared<UnavailableInstanceMetadata>(); };
}

}  // namespace kelvo::shim::sandbox
