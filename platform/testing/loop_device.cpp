#include "platform/testing/loop_device.hpp"

#include <boost/asio/io_context.hpp>

#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace {

// The command's standard output, or an error naming it.
Result<std::string> command_output(std::vector<std::string> argv) {
  const std::string name = argv.front();
  boost::asio::io_context io;
  auto output = run(io, process::output(process::Command(std::move(argv)), testing::kCommandOutputMaxBytes));
  if (!output) return std::unexpected(std::move(output.error()).with_context(name));
  if (!output->status.success()) return std::unexpected(Error(name + " failed: " + output->err));
  return std::move(output->out);
}

}  // namespace

Result<LoopDevice> LoopDevice::attach(const std::filesystem::path& backing, std::size_t bytes, bool ext4) {
  if (auto written = platform::fs::write_file(backing, std::string(bytes, '\0')); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (ext4) {
    if (auto formatted = command_output({"mkfs.ext4", "-q", "-F", backing.string()}); !formatted) {
      return std::unexpected(std::move(formatted.error()));
    }
  }
  auto attached = command_output({"losetup", "--find", "--show", backing.string()});
  if (!attached) return std::unexpected(std::move(attached.error()));
  return LoopDevice(attached->substr(0, attached->find('\n')));
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) (void)command_output({"losetup", "--detach", path_});
}

}  // namespace kelvo::platform::testing
