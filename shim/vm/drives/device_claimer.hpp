#pragma once

#include <filesystem>
#include <memory>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::vm::drives {

// Takes a host block device for the pool alone, so that nothing on the host
// mounts or claims it while a VM drive is backed by it.
class DeviceClaimer {
 public:
  virtual ~DeviceClaimer() = default;

  // The descriptor that holds the claim until it is closed, or why the
  // device could not be claimed. May block: the pool calls it on its
  // blocking threads.
  virtual platform::Result<platform::fs::UniqueFd> claim_exclusive(const std::filesystem::path& device) = 0;
};

// The production claim: an exclusive open of the block device, which fails
// with EBUSY while the device is mounted or claimed and keeps it so.
std::shared_ptr<DeviceClaimer> exclusive_open_claimer();

}  // namespace kelvo::shim::vm::drives
