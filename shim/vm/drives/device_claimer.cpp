#include "shim/vm/drives/device_claimer.hpp"

#include "shim/vm/drives/block_device.hpp"

namespace kelvo::shim::vm {

namespace {

class ExclusiveOpenClaimer final : public DeviceClaimer {
 public:
  // DeviceClaimer
  platform::Result<platform::fs::UniqueFd> claim_exclusive(const std::filesystem::path& device) override {
    return open_block_device_exclusive(device);
  }
};

}  // namespace

std::shared_ptr<DeviceClaimer> exclusive_open_claimer() { return std::make_shared<ExclusiveOpenClaimer>(); }

}  // namespace kelvo::shim::vm
