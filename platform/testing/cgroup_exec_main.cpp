// Runs a program in a cgroup namespace of its own, rooted at the cgroup
// "<own>/<name>" the caller made below its own in every hierarchy
// (make_own_child_cgroups), and in a mount namespace of its own in which each
// hierarchy's mount shows that cgroup as its root. What the program starts
// there (runc's "/k8s.io/<id>") lands below it, and /proc/<pid>/cgroup
// agrees with the paths it sees.
//
//   kelvo-test-cgroup-exec <name> <program> [<argument>...]
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs/files.hpp"
#include "platform/testing/own_cgroups.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "kelvo-test-cgroup-exec: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using kelvo::platform::Error;
  if (argc < 3) return fail("usage: kelvo-test-cgroup-exec <name> <program> [<argument>...]");
  const auto own = kelvo::platform::testing::own_cgroups();
  if (!own) return fail(own.error().to_string());
  for (const auto& cgroup : *own) {
    // "0": the writing process itself.
    const auto procs = cgroup.dir / argv[1] / "cgroup.procs";
    if (auto joined = kelvo::platform::fs::write_file(procs, "0"); !joined) {
      return fail(std::move(joined.error()).with_context("join " + procs.native()).to_string());
    }
  }
  if (::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0) {
    return fail(Error::from_errno("unshare cgroup and mount namespaces", errno).to_string());
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(Error::from_errno("make / private", errno).to_string());
  }
  for (const auto& cgroup : *own) {
    const auto root = cgroup.dir / argv[1];
    if (::mount(root.c_str(), cgroup.mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail(Error::from_errno("bind " + root.native() + " over " + cgroup.mount_point.native(), errno).to_string());
    }
  }
  ::execv(argv[2], argv + 2);
  return fail(Error::from_errno(std::string("exec ") + argv[2], errno).to_string());
}
