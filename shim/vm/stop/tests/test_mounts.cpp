#include "shim/vm/stop/tests/test_mounts.hpp"

#include <sys/mount.h>

#include <fstream>
#include <ranges>

#include "platform/testing/private_mounts.hpp"

namespace kelvo::shim::vm::glowspindle::testing {

namespace {

[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts);

}  // namespace

TestMounts::~TestMounts() {
  for (const auto& target : std::views::reverse(mounts_)) ::umount2(target.c_str(), MNT_DETACH);
}

bool TestMounts::tmpfs(const std::filesystem::path& target) {
  std::filesystem::create_directories(target);
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  mounts_.push_back(target);
  return true;
}

bool TestMounts::bind(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::create_directories(target);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  mounts_.push_back(target);
  return true;
}

std::filesystem::path make_dir_with_file(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "keep") << "keep";
  return dir;
}

}  // namespace kelvo::shim::vm::glowspindle::testing
