#include "shim/vm/disk/programs.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/async/own_runtime.hpp"
#include "platform/process/read.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::vm::disk {

namespace {

using platform::process::Output;

// The process kit is asynchronous; a runtime of this thread's own serves this
// blocking caller without touching the shim's io threads.
platform::Result<Output> run_to_end(platform::process::Command command) {
  return platform::async::block_on_own_runtime(platform::process::output(std::move(command)));
}

}  // namespace

std::expected<std::string, VmError> run_output(std::string program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  auto output = run_to_end(platform::process::Command(std::move(args)));
  if (!output) {
    const int error = output.error().os_errno();
    return std::unexpected(VmError::io_errno(error != 0 ? error : EIO));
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

void detach_loop(const std::string& device) { (void)run_output("losetup", {"-d", device}); }

}  // namespace kelvo::shim::vm::disk
