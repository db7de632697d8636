// Mounts a test makes, detached in reverse order when the value goes;
// declared after what they cover, they go before it is removed. Only for
// test programs in a mount namespace of their own (PrivateMounts).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::platform::testing {

class TestMounts {
 public:
  TestMounts() = default;
  ~TestMounts();
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;

  // Mount a tmpfs at `target`, bind `source` there (a file made for a source
  // that is not a directory), or the file system of `type` on the block
  // device `device`, creating `target`; false with errno set when the mount fails.
  bool tmpfs(const std::filesystem::path& target);
  bool bind(const std::filesystem::path& source, const std::filesystem::path& target);
  bool device(const std::filesystem::path& device, const std::filesystem::path& target, const std::string& type);

 private:
  // Records `target` when `result` is a successful mount(2).
  bool mounted(const std::filesystem::path& target, int result);

  std::vector<std::filesystem::path> mounts_;
};

}  // namespace kelvo::platform::testing
