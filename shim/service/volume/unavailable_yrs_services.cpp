// The file-system service client as this build has it: not at all.
#include "shim/service/volume/yrs_services.hpp"

namespace kelvo::shim::service::volume {

namespace {

using platform::Error;

class UnavailableMountTargetFallback final : public MountTargetFallback {
 public:
  platform::Awaitable<platform::Result<std::string>> find_mount_target(std::string, std::string,
                                                                       std::optional<std::string>) override {
    co_return std::unexpected(Error("signing credentials are not available in this build")
                                  .with_context("fetch QIZ credentials for yrs:DescribeMountTargets"));
  }
};

}  // namespace

std::shared_ptr<MountTargetFallback> unavailable_mount_target_fallback() {
  return std::make_shared<UnavailableMountTargetFallback>();
}

}  // namespace kelvo::shim::service::volume
