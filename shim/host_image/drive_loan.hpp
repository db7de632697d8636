// A pool drive lent to one host file for the length of a guest call, or for
// as long as the guest uses the image on it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "shim/service/service.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::host_image {

// The running sandbox's drive pool and agent client: "sandbox not running"
// or "sandbox stopped" otherwise.
platform::Awaitable<std::expected<std::shared_ptr<vm::DrivePool>, std::string>> running_drive_pool(
    service::Service& service);
platform::Awaitable<std::expected<protocol::AgentClient, std::string>> running_agent_client(service::Service& service);

class DriveLoan {
 public:
  // "checkout drive: <the pool's error>" when no drive can be lent.
  static platform::Awaitable<std::expected<DriveLoan, std::string>> checkout(std::shared_ptr<vm::DrivePool> pool,
                                                                             std::filesystem::path host_path);

  const vm::PoolDrive& drive() const { return *drive_; }

  // Checks the drive back in; a failure is logged as a leaked slot.
  platform::Awaitable<void> give_back();
  // The drive stays lent, now owned by the caller.
  vm::PoolDrive keep() && { return std::move(*drive_); }

 private:
  DriveLoan(std::shared_ptr<vm::DrivePool> pool, vm::PoolDrive drive)
      : pool_(std::move(pool)), drive_(std::move(drive)) {}

  std::shared_ptr<vm::DrivePool> pool_;
  std::optional<vm::PoolDrive> drive_;
};

}  // namespace kelvo::shim::host_image
