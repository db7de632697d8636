#include "shim/service/host_metadata.hpp"

#include "platform/log/logger.hpp"
#include "shim/service/forward.hpp"

namespace kelvo::shim::service {

namespace {

class UnavailableHostMetadata final : public HostMetadataSource {
 public:
  platform::Awaitable<std::map<std::string, std::string>> host_opms_region() override {
    platform::log::warn(kServiceLogTarget, "host instance metadata is not available in this build");
    co_return std::map<std::string, std::string>{};
  }
};

}  // namespace

std::shared_ptr<HostMetadataSource> unavailable_host_metadata() { return std::make_shared<UnavailableHostMetadata>(); }

}  // namespace kelvo::shim::service
