// A read-only overlay of snapshot layers, mounted through the kernel's
// file-system context interface so that no layer path passes through a
// comma-separated option string.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::shim::host_image {

// Mounts the overlay of `lower_dirs` (top layer first) read-only on `target`.
platform::Result<void> mount_overlay(const std::vector<std::string>& lower_dirs, const std::filesystem::path& target);

// A temporary directory with the overlay mounted on its "merged"; unmounted
// and removed when destroyed.
class TemporaryOverlay {
 public:
  static platform::Result<TemporaryOverlay> mount(const std::vector<std::string>& lower_dirs);

  TemporaryOverlay(TemporaryOverlay&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), mounted_(std::exchange(other.mounted_, false)) {}
  TemporaryOverlay& operator=(TemporaryOverlay&&) = delete;
  ~TemporaryOverlay();

  std::filesystem::path merged() const { return dir_ / "merged"; }

 private:
  explicit TemporaryOverlay(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;  // empty once moved from
  bool mounted_ = false;
};

}  // namespace kelvo::shim::host_image
