#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kelvo::shim::vm::glowspindle::testing {

// A temporary directory in the test program's own mount namespace, removed with everything below it (mounts made
// through it detached first) when the test ends.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view name) const { return root_ / name; }

  // A new directory with one file "keep" in it.
  std::filesystem::path make_dir_with_file(std::string_view name) const;

  // Mount a tmpfs at `target`, or bind `source` there, creating `target`;
  // false with errno set when the mount fails.
  bool mount_tmpfs(const std::filesystem::path& target);
  bool bind(const std::filesystem::path& source, const std::filesystem::path& target);

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> mounts_;
};

}  // namespace kelvo::shim::vm::glowspindle::testing
