#include "shim/vm/disk/programs.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/async/own_runtime.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/read.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::vm::disk {

namespace {

using platform::process::Output;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::vm::disk";
// losetup prints a device path, mkfs.ext4 a summary; mount and umount nothing.
constexpr std::size_t kToolOutputMaxBytes = 1024 * 1024;

// The process kit is asynchronous; a runtime of this thread's own serves this
// blocking caller without touching the shim's io threads.
platform::Result<Output> run_to_end(platform::process::Command command) {
  return platform::async::block_on_own_runtime(platform::process::output(std::move(command), kToolOutputMaxBytes));
}

}  // namespace

std::expected<std::string, VmError> run_output(std::string program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  auto output = run_to_end(platform::process::Command(std::move(args)));
  if (!output) {
    // A start or watch failure carries its errno; an output over the cap is ours to tell.
    const int error = output.error().os_errno();
    if (error == 0) return std::unexpected(VmError::api(output.error().to_string()));
    return std::unexpected(VmError::io_errno(error));
  }
  if (!output->status.success()) {
    return std::unexpected(VmError::api(fmt::format("{}: {}", program, shared_types::lossy_utf8(output->err))));
  }
  return std::move(output->out);
}

std::expected<void, VmError> run_checked(std::string program, std::vector<std::string> args) {
  auto output = run_output(std::move(program), std::move(args));
  if (!output) return std::unexpected(std::move(output.error()));
  return {};
}

void detach_loop(const std::string& device) {
  // Nothing waits on the outcome, but a device left attached pins the image: say so.
  if (auto detached = run_checked("losetup", {"-d", device}); !detached) {
    platform::log::warn(kLogTarget, "detach_loop: failed to detach {}: {}", device, detached.error().to_string());
  }
}

}  // namespace kelvo::shim::vm::disk
