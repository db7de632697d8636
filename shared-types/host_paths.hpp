#pragma once

#include <filesystem>
#include <string_view>

namespace kelvo::shared_types {

// Where the host's fixed paths ("/sys/...", "/proc/...", "/etc/...",
// "/run/kelvo-sandbox", ...) are found. The default is the real host; a test
// moves all of them under a directory of its own.
class HostPaths {
 public:
  HostPaths() = default;
  explicit HostPaths(std::filesystem::path root) : root_(std::move(root)) {}

  // `absolute` (for example "/sys/module/kelvo_enclaves/parameters/ne_cpus") as seen through this value.
  std::filesystem::path operator()(std::string_view absolute) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_ = "/";
};

}  // namespace kelvo::shared_types
