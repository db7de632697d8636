/*
 * Shuts a VM down in a fixed order: cancel the launch token, kill and reap the child process, drop
 * the rest of the launch state, then clean up the directories. A failed kill or wait does not stop
 * the later steps; the result is that of the directory clean-up alone.
 */
#include "shim/vm/stop/stop_vm.hpp"

#include <csignal>
#include <optional>

#include "platform/log/logger.hpp"
#include "shim/vm/log_target.hpp"
#include "shim/vm/stop/cleanup_jail.hpp"

namespace kelvo::shim::vm::stop {

namespace {

// Kills the child and reaps it; failures are only logged, the clean-up goes on.
platform::Awaitable<void> kill_child(platform::process::Child& child) {
  auto killed = child.kill(SIGKILL);
  if (!killed) {
    platform::log::warn(kGlowspindleLogTarget, "stop: failed to kill glowspindle child: {}",
                        killed.error().to_string());
    // The child may still be running, so waiting for it here might not end.
    co_return;
  }
  auto waited = co_await child.wait();
  if (!waited) {
    platform::log::warn(kGlowspindleLogTarget, "stop: failed to kill glowspindle child: {}",
                        waited.error().to_string());
  }
}

}  // namespace

platform::Awaitable<std::expected<void, CleanupError>> stop_vm(const VmServices& services, const VmJail& jail,
                                                               LaunchState& launch) {
  launch.token.cancel();
  std::optional<platform::process::Child> child(std::move(launch.child));
  // A moved-from optional still holds a value; the reset makes a second call find no child to
  // kill.
  launch.child.reset();
  if (child) co_await kill_child(*child);
  child.reset();
  launch.launched.reset();
  // Without a parent there is no jail directory to name, so the data directory is left alone as
  // well.
  if (!jail.jail_root.has_parent_path()) co_return std::expected<void, CleanupError>{};
  co_return co_await cleanup_jail(services, jail.jail_root.parent_path(), jail.data_dir);
}

}  // namespace kelvo::shim::vm::stop
