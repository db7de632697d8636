// A drive pool over the backend double, its pool directory a fresh temporary one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "shim/vm/drives/drive_pool.hpp"
#include "shim/vm/drives/tests/fake_vm_backend.hpp"

namespace kelvo::shim::vm::drives::testing {

// Tests call checkout and checkin synchronously, then inspect backend_ for what reached the VM and
// pool_log() for what was reported.
class PoolTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSlots = 3;

  // Drives the coroutine on io_ until it finishes and returns its result, so tests need no
  // coroutines of their own.
  template <class T>
  T run(platform::Awaitable<T> work) {
    return platform::testing::run(io_, std::move(work));
  }

  std::expected<PoolDrive, VmError> checkout(const std::filesystem::path& path) { return run(pool_->checkout(path)); }
  std::expected<void, VmError> checkin(const PoolDrive& drive) { return run(pool_->checkin(drive)); }

  // The pool's log messages, in order.
  std::vector<std::string> pool_log() const {
    // Other components may log during a test, so lines are kept only if their target is the
    // pool's.
    std::vector<std::string> messages;
    for (const auto& line : log_.lines()) {
      if (line.target == "kelvo_sandbox_shim::vm::drive_pool") messages.push_back(line.message);
    }
    return messages;
  }

  // Slot 0 gives image_0.bin, directly in the pool directory and not in its images subdirectory.
  std::filesystem::path placeholder(std::size_t slot) const {
    return dir_ / ("image_" + std::to_string(slot) + ".bin");
  }

  boost::asio::io_context io_;
  platform::async::BlockingPool blocking_{2};
  platform::testing::HostTree tree_;
  std::filesystem::path dir_ = tree_.paths().root();
  // Shared with the FakeVmBackend inside vm_, so a test can still change refusals and read records
  // after the backend has been handed over.
  std::shared_ptr<FakeBackendState> backend_ = std::make_shared<FakeBackendState>();
  SharedVmBackend vm_ =
      std::make_shared<platform::async::Guarded<std::unique_ptr<VmBackend>>>(std::make_unique<FakeVmBackend>(backend_));
  // Declared after dir_, vm_ and blocking_, which its initialiser uses.
  std::shared_ptr<DrivePool> pool_ = std::make_shared<DrivePool>(kSlots, dir_, dir_ / "images", vm_, blocking_);
  platform::testing::LogCapture log_{"info"};
};

}  // namespace kelvo::shim::vm::drives::testing
