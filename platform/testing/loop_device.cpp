#include "platform/testing/loop_device.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace {

// losetup's standard output; throws when it fails.
std::string losetup(boost::asio::io_context& io, std::vector<std::string> args) {
  args.insert(args.begin(), "losetup");
  auto out = run(io, process::output(process::Command(std::move(args))));
  if (!out) throw std::runtime_error("losetup: " + out.error().to_string());
  if (!out->status.success()) throw std::runtime_error("losetup: " + out->err);
  return out->out;
}

}  // namespace

LoopDevice::LoopDevice(boost::asio::io_context& io, std::filesystem::path backing, std::size_t size) : io_(io) {
  if (auto written = fs::write_file(backing, std::string(size, '\0')); !written) {
    throw std::runtime_error("write " + backing.string() + ": " + written.error().to_string());
  }
  const auto attached = losetup(io_, {"--find", "--show", backing.string()});
  device_ = attached.substr(0, attached.find('\n'));
}

LoopDevice::~LoopDevice() {
  try {
    losetup(io_, {"--detach", device_.string()});
  } catch (const std::exception&) {
    // Nothing to do in a destructor; the test has failed already.
  }
}

}  // namespace kelvo::platform::testing
