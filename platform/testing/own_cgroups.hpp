#pragma once

#include <filesystem>
#include <vector>

#include "platform/error/error.hpp"

// Where a test may make cgroups without touching the machine's: below the
// cgroup the test process already lives in, in each mounted hierarchy.
namespace kelvo::platform::testing {

// A mounted cgroup hierarchy (cgroup v1, one per controller set, or the
// unified v2 one) and this process's own cgroup in it.
struct OwnCgroup {
  std::filesystem::path mount_point;
  std::filesystem::path dir;
  bool unified = false;
};

// Every mounted hierarchy whose mount reaches this process's cgroup, in the
// order of /proc/self/cgroup; a hierarchy mounted more than once is listed
// at its first mount.
Result<std::vector<OwnCgroup>> own_cgroups();

// Makes the cgroup `name` below this process's own in every mounted
// hierarchy; returns the directories made (removed again on failure).
Result<std::vector<std::filesystem::path>> make_own_child_cgroups(const std::filesystem::path& name);

// Removes `dir` and every cgroup below it, deepest first, after killing
// whatever still runs there; waits (bounded) for the killed processes to
// leave. A missing `dir` is not an error.
Result<void> remove_cgroup_tree(const std::filesystem::path& dir);

}  // namespace kelvo::platform::testing
