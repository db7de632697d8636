/*
 * Gives a test a temporary directory with helpers that fill it and mount in it, and takes
 * everything down again on destruction.
 */
#include "shim/vm/stop/tests/scratch.hpp"

#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <ranges>
#include <stdexcept>
#include <string>

#include "platform/testing/private_mounts.hpp"

namespace kelvo::shim::vm::glowspindle::testing {

namespace {

// Registered during static initialisation, before the tests run; the test framework owns the
// object.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts);

}  // namespace

Scratch::Scratch() {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string.
  std::string name = (std::filesystem::temp_directory_path() / "kelvo-stop-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = name;
}

Scratch::~Scratch() {
  // Newest first, so a mount made inside another goes before it. This must precede remove_all,
  // which would otherwise delete files through a bind mount.
  for (const auto& target : std::views::reverse(mounts_)) ::umount2(target.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path Scratch::make_dir_with_file(std::string_view name) const {
  const auto dir = root_ / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "keep") << "keep";
  return dir;
}

bool Scratch::mount_tmpfs(const std::filesystem::path& target) {
  std::filesystem::create_directories(target);
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  mounts_.push_back(target);
  return true;
}

bool Scratch::bind(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::create_directories(target);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  // Recorded only after success, so the destructor handles just the mounts that were made.
  mounts_.push_back(target);
  return true;
}

}  // namespace kelvo::shim::vm::glowspindle::testing
