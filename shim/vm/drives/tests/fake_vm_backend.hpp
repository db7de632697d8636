// A VM backend double for the drive pool, the task service and the sandbox
// start: it records the launches, stops and drive calls, refuses the
// launches, stops, paths and drives a test names, hands out the serials a
// test chooses and reports the VM monitor pid a test sets.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shim/vm/vm_backend.hpp"

namespace kelvo::shim::vm::drives::testing {

struct FakeBackendState {
  std::mutex mutex;
  // "image_0 <- /path" per attach, in call order; a rate-limit update is
  // "overlay <-  limit 100/200" (bandwidth/ops).
  std::vector<std::string> attaches;
  std::set<std::filesystem::path> refused_attaches;
  std::set<std::string> refused_drives;
  std::optional<std::uint32_t> vm_pid;  // none: no VM monitor runs
  std::map<std::filesystem::path, std::string> serials;  // otherwise the file name
  // When set, each attached file is copied here under its file name, as the guest would see it then.
  std::optional<std::filesystem::path> copies_dir;
  std::vector<VmLaunchConfig> launches;
  std::optional<VmError> start_error;
  VmHandle started;  // what a launch gives; its pid becomes vm_pid
  std::size_t stops = 0;
  std::optional<CleanupError> stop_error;

  std::vector<std::string> take_attaches() {
    std::lock_guard lock(mutex);
    return std::exchange(attaches, {});
  }
};

class FakeVmBackend final : public VmBackend {
 public:
  explicit FakeVmBackend(std::shared_ptr<FakeBackendState> state) : state_(std::move(state)) {}

  // VmBackend
  platform::Awaitable<std::expected<VmHandle, VmError>> start(VmLaunchConfig config) override {
    std::lock_guard lock(state_->mutex);
    state_->launches.push_back(config);
    if (state_->start_error) co_return std::unexpected(*state_->start_error);
    if (config.on_spawned) config.on_spawned(state_->started.pid);
    state_->vm_pid = state_->started.pid;
    co_return state_->started;
  }
  platform::Awaitable<std::expected<void, CleanupError>> stop() override {
    std::lock_guard lock(state_->mutex);
    ++state_->stops;
    state_->vm_pid.reset();
    if (state_->stop_error) co_return std::unexpected(*state_->stop_error);
    co_return std::expected<void, CleanupError>{};
  }
  bool has_process() const override { return process().has_value(); }
  std::optional<VmHandle> process() const override {
    std::lock_guard lock(state_->mutex);
    if (!state_->vm_pid) return std::nullopt;
    VmHandle handle;
    handle.pid = *state_->vm_pid;
    return handle;
  }
  platform::Awaitable<std::expected<void, VmError>> attach_drive(std::string drive_id,
                                                                 std::optional<std::filesystem::path> host_path,
                                                                 std::optional<DriveRateLimit> limit) override {
    std::lock_guard lock(state_->mutex);
    std::string attach = drive_id + " <- " + host_path.value_or("").string();
    if (limit) attach += " limit " + std::to_string(limit->bandwidth) + "/" + std::to_string(limit->ops);
    state_->attaches.push_back(std::move(attach));
    if (host_path && state_->refused_attaches.contains(*host_path)) {
      co_return std::unexpected(VmError::api("attach refused: " + host_path->string()));
    }
    if (state_->refused_drives.contains(drive_id)) co_return std::unexpected(VmError::api("attach refused: " + drive_id));
    if (host_path && state_->copies_dir) {
      std::error_code ignored;
      std::filesystem::copy_file(*host_path, *state_->copies_dir / host_path->filename(),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
    co_return std::expected<void, VmError>{};
  }
  platform::Awaitable<std::expected<std::string, VmError>> drive_serial(std::filesystem::path host_path) override {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->serials.find(host_path);
    co_return found != state_->serials.end() ? found->second : host_path.filename().string();
  }

 private:
  std::shared_ptr<FakeBackendState> state_;
};

}  // namespace kelvo::shim::vm::drives::testing
