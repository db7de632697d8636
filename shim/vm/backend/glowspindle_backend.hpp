/*
 * Ties one VM description to the mutable state of its launch and its attached drives, behind the
 * general backend interface. Starting and stopping work on the same launch state, which the
 * process queries read without waiting.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/runtime_config.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/vm/drives/hot_attach.hpp"
#include "shim/vm/glowspindle_vm.hpp"
#include "shim/vm/launch_state.hpp"
#include "shim/vm/vm_backend.hpp"

namespace kelvo::shim::vm::backend {

// The Glowspindle VM monitor as a sandbox's VM backend: each operation is the
// launch, stop or hot-attach module's, on the slices of the one VM it owns.
class GlowspindleBackend final : public VmBackend {
 public:
  GlowspindleBackend(VmServices services, const config::RuntimeConfig& config, std::string short_id, std::uint32_t uid,
                     std::shared_ptr<throttle::ThrottleRegistry> throttle)
      : vm_(std::move(services), config, std::move(short_id), uid, std::move(throttle)) {}

  // VmBackend
  platform::Awaitable<std::expected<VmHandle, VmError>> start(VmLaunchConfig config) override;
  platform::Awaitable<std::expected<void, CleanupError>> stop() override;
  // Looks at `child`, while process() returns `launched`. They are separate fields, so one answer
  // should not be inferred from the other.
  bool has_process() const override { return launch_.child.has_value(); }
  std::optional<VmHandle> process() const override { return launch_.launched; }
  platform::Awaitable<std::expected<void, VmError>> attach_drive(std::string drive_id,
                                                                 std::optional<std::filesystem::path> host_path,
                                                                 std::optional<DriveRateLimit> rate_limit) override;
  platform::Awaitable<std::expected<std::string, VmError>> drive_serial(std::filesystem::path host_path) override;

  const GlowspindleVm& vm() const { return vm_; }

 private:
  // Declared first, so it is built before the launch and drive state and destroyed after them.
  // Being const, it also rules out assigning one backend to another.
  const GlowspindleVm vm_;
  LaunchState launch_;
  drives::AttachedDrives drives_;
};

}  // namespace kelvo::shim::vm::backend
