// Gives a test program a mount namespace of its own, so its mounts never
// reach the host, optionally with a fresh tmpfs over one directory (such as
// /tmp) so that what the tests find there is theirs alone.
// unshare(CLONE_NEWNS) refuses a process with threads, so it runs as a global
// test environment, before any test starts one.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::platform::testing {

class PrivateMounts : public ::testing::Environment {
 public:
  // With an empty `tmpfs_over`, no tmpfs is mounted.
  explicit PrivateMounts(std::string tmpfs_over = "")
      : tmpfs_over_(tmpfs_over.empty() ? std::vector<std::string>{} : std::vector{std::move(tmpfs_over)}) {}
  explicit PrivateMounts(std::vector<std::string> tmpfs_over) : tmpfs_over_(std::move(tmpfs_over)) {}

  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << "make / private: " << std::strerror(errno);
    for (const auto& directory : tmpfs_over_) {
      ASSERT_EQ(::mount("tmpfs", directory.c_str(), "tmpfs", 0, "mode=1777"), 0)
          << "tmpfs over " << directory << ": " << std::strerror(errno);
    }
  }

 private:
  std::vector<std::string> tmpfs_over_;
};

}  // namespace kelvo::platform::testing
