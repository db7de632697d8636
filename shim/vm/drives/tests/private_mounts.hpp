// Gives a test program a mount namespace of its own, so its bind mounts never
// reach the host. unshare(CLONE_NEWNS) refuses a process with threads, so it
// runs as a global test environment, before any test starts one.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::shim::vm::testing {

class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << "make / private: " << std::strerror(errno);
  }
};

}  // namespace kelvo::shim::vm::testing
