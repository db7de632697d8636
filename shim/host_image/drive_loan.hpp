// A pool drive lent to one host file for the length of a guest call, or for
// as long as the guest uses the image on it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/spawn.hpp"
#include "platform/error/error.hpp"
#include "shim/host_image/load_context.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::host_image {

// The running sandbox's drive pool and agent client: "sandbox not running"
// or "sandbox stopped" otherwise.
platform::Awaitable<platform::Result<std::shared_ptr<vm::drives::DrivePool>>> running_drive_pool(
    const LoadContext& load);
platform::Awaitable<platform::Result<protocol::AgentClient>> running_agent_client(const LoadContext& load);

// A loan neither given back nor kept checks its drive back in when it is
// dropped, as when the call holding it is cancelled half-way.
class DriveLoan {
 public:
  // "checkout drive: <the pool's error>" when no drive can be lent.
  static platform::Awaitable<platform::Result<DriveLoan>> checkout(std::shared_ptr<vm::drives::DrivePool> pool,
                                                                   std::filesystem::path host_path);

  DriveLoan(DriveLoan&& other) noexcept
      : executor_(std::move(other.executor_)), pool_(std::move(other.pool_)), drive_(std::exchange(other.drive_, {})) {}
  DriveLoan& operator=(DriveLoan&&) = delete;
  ~DriveLoan();

  const vm::drives::PoolDrive& drive() const { return *drive_; }

  // Checks the drive back in; a failure is logged as a leaked slot. The
  // check-in is a task of its own: cancelling the caller does not stop it.
  platform::Awaitable<void> give_back();
  // The drive stays lent, now owned by the caller.
  vm::drives::PoolDrive keep() &&;

 private:
  DriveLoan(platform::async::asio::any_io_executor executor, std::shared_ptr<vm::drives::DrivePool> pool,
            vm::drives::PoolDrive drive)
      : executor_(std::move(executor)), pool_(std::move(pool)), drive_(std::move(drive)) {}

  // Starts the check-in of the drive, which the loan no longer holds.
  platform::async::TaskHandle return_drive();

  platform::async::asio::any_io_executor executor_;
  std::shared_ptr<vm::drives::DrivePool> pool_;
  std::optional<vm::drives::PoolDrive> drive_;
};

}  // namespace kelvo::shim::host_image
