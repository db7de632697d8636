#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/guarded.hpp"
#include "shim/vm/api_records.hpp"
#include "shim/vm/cleanup_error.hpp"
#include "shim/vm/launch_config.hpp"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm {

// The operations through which the sandbox lifecycle drives one microVM. The
// caller holds the backend's async mutex for the whole of each operation.
class VmBackend {
 public:
  virtual ~VmBackend() = default;

  virtual platform::Awaitable<std::expected<VmHandle, VmError>> start(VmLaunchConfig config) = 0;
  virtual platform::Awaitable<std::expected<void, CleanupError>> stop() = 0;
  // Whether a VM monitor process is held.
  virtual bool has_process() const = 0;
  // The launched VM, while one is.
  virtual std::optional<VmHandle> process() const = 0;
  // Attaches (PUT) or re-points (PATCH) a hot-plug drive.
  virtual platform::Awaitable<std::expected<void, VmError>> attach_drive(std::string drive_id,
                                                                         std::optional<std::filesystem::path> host_path,
                                                                         std::optional<DriveRateLimit> rate_limit) = 0;
  // The serial the guest sees for the drive attached from `host_path`.
  virtual platform::Awaitable<std::expected<std::string, VmError>> drive_serial(std::filesystem::path host_path) = 0;
};

// The VM backend lock: the backend is reached only while holding it.
using SharedVmBackend = std::shared_ptr<platform::async::Guarded<std::unique_ptr<VmBackend>>>;

}  // namespace kelvo::shim::vm
