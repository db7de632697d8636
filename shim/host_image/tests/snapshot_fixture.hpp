// Committed snapshot chains in a private containerd, made the way image
// unpacking makes them: prepared on the parent, files written, committed
// under the chain id.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "containerd/image_digest.hpp"
#include "containerd/tests/fixture.hpp"
#include "shim/host_image/mkfs_erofs.hpp"

namespace kelvo::shim::host_image::testing {

// Debian's mkfs.erofs has no zstd; `cgroup` stands in for the image-build cgroup.
MkfsSettings test_mkfs_settings(std::optional<std::filesystem::path> cgroup = std::nullopt);

// PATH with a directory of the test's put first, for as long as this lives.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir) : saved_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Relative path to file content.
using LayerFiles = std::map<std::string, std::string>;

class WithSnapshots : public containerd::testing::WithContainerd {
 protected:
  WithSnapshots();
  // Commits one snapshot per layer (bottom first) and returns the top layer's chain id.
  containerd::ChainId commit_layers(const std::vector<LayerFiles>& layers);

  // Every regular file below `root`, by relative path.
  static LayerFiles files_below(const std::filesystem::path& root);
  // The files of the EROFS image `image`, extracted with fsck.erofs.
  LayerFiles extracted(const std::filesystem::path& image);

  // The snapshot keys (views and active snapshots included) and lease ids containerd lists.
  std::string snapshot_list() { return ctr({"snapshots", "--snapshotter", "overlayfs", "ls"}); }
  std::string lease_list() { return ctr({"leases", "ls"}); }

  ~WithSnapshots() override;
  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  std::filesystem::path work_dir_;
};

}  // namespace kelvo::shim::host_image::testing
