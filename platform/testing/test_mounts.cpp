#include "platform/testing/test_mounts.hpp"

#include <sys/mount.h>

#include <ranges>

#include "platform/fs/files.hpp"

namespace kelvo::platform::testing {

TestMounts::~TestMounts() {
  for (const auto& target : std::views::reverse(mounts_)) ::umount2(target.c_str(), MNT_DETACH);
}

bool TestMounts::tmpfs(const std::filesystem::path& target) {
  std::filesystem::create_directories(target);
  return mounted(target, ::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr));
}

bool TestMounts::bind(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (std::filesystem::is_directory(source)) {
    std::filesystem::create_directories(target);
  } else {
    std::filesystem::create_directories(target.parent_path());
    if (!platform::fs::write_file(target, "")) return false;
  }
  return mounted(target, ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr));
}

bool TestMounts::device(const std::filesystem::path& device, const std::filesystem::path& target,
                        const std::string& type) {
  std::filesystem::create_directories(target);
  return mounted(target, ::mount(device.c_str(), target.c_str(), type.c_str(), 0, nullptr));
}

bool TestMounts::mounted(const std::filesystem::path& target, int result) {
  if (result != 0) return false;
  mounts_.push_back(target);
  return true;
}

}  // namespace kelvo::platform::testing
