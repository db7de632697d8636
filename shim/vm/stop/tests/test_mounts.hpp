#pragma once

#include <filesystem>
#include <vector>

namespace kelvo::shim::vm::glowspindle::testing {

// Mounts a test makes inside its temporary tree, detached in reverse order
// when it ends; declared after the tree, they go before it is removed. The
// test programs run in a mount namespace of their own.
class TestMounts {
 public:
  TestMounts() = default;
  ~TestMounts();
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;

  // Mount a tmpfs at `target`, or bind `source` there, creating `target`;
  // false with errno set when the mount fails.
  bool tmpfs(const std::filesystem::path& target);
  bool bind(const std::filesystem::path& source, const std::filesystem::path& target);

 private:
  std::vector<std::filesystem::path> mounts_;
};

// Makes the directory `dir` with one file "keep" in it.
std::filesystem::path make_dir_with_file(const std::filesystem::path& dir);

}  // namespace kelvo::shim::vm::glowspindle::testing
