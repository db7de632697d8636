// A loop device over a fresh file, optionally formatted ext4, detached when
// the value goes. For tests of block-device handling with a real kernel device.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/error/error.hpp"

namespace kelvo::platform::testing {

class LoopDevice {
 public:
  // A `bytes`-long zero file at `backing` behind the first free loop device.
  static Result<LoopDevice> attach(const std::filesystem::path& backing, std::size_t bytes, bool ext4);

  LoopDevice(LoopDevice&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  LoopDevice& operator=(LoopDevice&&) = delete;
  ~LoopDevice();

  // "/dev/loopN".
  const std::string& path() const { return path_; }

 private:
  explicit LoopDevice(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

}  // namespace kelvo::platform::testing
