// Gives a test program a mount namespace of its own, so its mounts never
// reach the host, optionally with fresh tmpfs over some directories (such as
// /tmp, or /run and /var/lib for programs that start shims) so that what the
// tests find and leave there is theirs alone.
// unshare(CLONE_NEWNS) refuses a process with threads, so it runs as a global
// test environment, before any test starts one. Without it the tests fail:
// they would otherwise touch the machine.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.hpp"

namespace kelvo::platform::testing {

// Enters a private mount namespace (all mounts private) and mounts an empty
// tmpfs over each of `tmpfs_over`, with `mode`. The program's own source and
// build trees stay visible: where one lies under such a directory (a clone
// under /tmp), it is bound back in at its path.
Result<void> enter_private_mounts(const std::vector<std::string>& tmpfs_over, const std::string& mode);

// Whether this process has entered its private mount namespace through enter_private_mounts.
bool in_private_mounts();

class PrivateMounts : public ::testing::Environment {
 public:
  // With an empty `tmpfs_over`, no tmpfs is mounted.
  explicit PrivateMounts(std::vector<std::string> tmpfs_over = {}, std::string mode = "1777")
      : tmpfs_over_(std::move(tmpfs_over)), mode_(std::move(mode)) {}
  explicit PrivateMounts(std::string tmpfs_over) : PrivateMounts(std::vector<std::string>{std::move(tmpfs_over)}) {}

  void SetUp() override {
    const auto entered = enter_private_mounts(tmpfs_over_, mode_);
    ASSERT_TRUE(entered) << entered.error().to_string();
  }

 private:
  std::vector<std::string> tmpfs_over_;
  std::string mode_;
};

// For programs that start shims or containerd: their runtime state, sockets
// and uid leases (/run/kelvo-sandbox, /run/containerd,
// /var/lib/kelvo-sandbox) stay in this namespace.
class PrivateHostState : public PrivateMounts {
 public:
  PrivateHostState() : PrivateMounts({"/run", "/var/lib"}, "0755") {}
};

}  // namespace kelvo::platform::testing
