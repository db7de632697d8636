// mkfs.erofs as a child of the shim, run outside the shim's CPU cap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::shim::host_image {

struct MkfsSettings {
  // A constructor: g++ 12 mishandles aggregate temporaries in co_await.
  MkfsSettings();

  // Passed as "-z<compressor>".
  std::string compressor = "zstd,1";
  // The image-build cgroup the children move into; none: they stay where they start.
  std::function<std::optional<std::filesystem::path>()> build_cgroup;
};

// Runs "mkfs.erofs -z<compressor> <destination> <source>" (found through PATH)
// and waits for it: "mkfs.erofs failed: <its stderr>" unless it exits with 0.
platform::Awaitable<platform::Result<void>> run_mkfs_erofs(const MkfsSettings& settings, std::filesystem::path source,
                                                           std::filesystem::path destination);

// Moves `pid` into `cgroup`, creating the directory when missing.
platform::Result<void> move_into_build_cgroup(const std::filesystem::path& cgroup, int pid);

}  // namespace kelvo::shim::host_image
