#pragma once

#include <cstddef>
#include <filesystem>

#include <boost/asio/io_context.hpp>

namespace kelvo::platform::testing {

// A loop device over a fresh zero-filled file, detached when this value goes.
class LoopDevice {
 public:
  // Creates `backing` with `size` bytes and attaches it; throws on failure.
  LoopDevice(boost::asio::io_context& io, std::filesystem::path backing, std::size_t size = 1 << 20);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // "/dev/loopN".
  const std::filesystem::path& path() const { return device_; }

 private:
  boost::asio::io_context& io_;
  std::filesystem::path device_;
};

}  // namespace kelvo::platform::testing
