/*
 * Finds this process's cgroup in the mounted hierarchies, and makes or removes cgroups below it.
 * own_cgroups joins two kernel listings: /proc/self/cgroup names the cgroup the process is in, and
 * /proc/self/mountinfo tells where that cgroup can be reached as a directory.
 * make_own_child_cgroups works from the joined list and takes back what it made when a step fails.
 * remove_cgroup_tree needs just a directory and makes two passes, killing the members first and
 * then removing directories from the bottom up.
 */
#include "platform/testing/own_cgroups.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "mount_table/mountinfo_parser.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::platform::testing {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLeaveLimit = 10s;
constexpr auto kLeavePoll = 20ms;

// Whether the v1 mount `entry` is the hierarchy of `controllers`
// ("cpu,cpuacct", "name=systemd"): each is one of its super options.
bool mounts_controllers(const mount_table::MountEntry& entry, std::string_view controllers) {
  for (const auto part : std::views::split(controllers, ',')) {
    const std::string_view controller(part.begin(), part.end());
    // "cpu" has no equals sign, so the whole word is looked up and its presence is enough.
    // "name=systemd" is looked up as "name", and the value found must be "systemd".
    const auto equals = controller.find('=');
    const auto found = entry.super_options.find(std::string(controller.substr(0, equals)));
    if (found == entry.super_options.end()) return false;
    if (equals != std::string_view::npos && found->second != controller.substr(equals + 1)) return false;
  }
  return true;
}

// The directory of cgroup `path` under `entry`, when the mount reaches it.
std::optional<stdfs::path> dir_under(const mount_table::MountEntry& entry, const std::string& path) {
  // A root of "/" becomes "" so that the prefix test also fits it. With root "/a", the path "/a/b"
  // gives "b" below the mount point, while "/ab" is refused because the test asks for "/a/".
  const std::string root = entry.root == "/" ? "" : entry.root;
  if (path != root && !path.starts_with(root + "/")) return std::nullopt;
  // Leading slashes have to go, because appending an absolute path with operator/ would replace
  // the mount point.
  std::string relative = path.substr(root.size());
  while (relative.starts_with('/')) relative.erase(0, 1);
  return relative.empty() ? entry.mount_point : entry.mount_point / relative;
}

// Every cgroup directory at or below `dir`, deepest first.
std::vector<stdfs::path> tree_deepest_first(const stdfs::path& dir) {
  std::vector<stdfs::path> dirs{dir};
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // A directory's path is longer than its parent's, so ordering by length puts children before
  // parents, which rmdir needs.
  std::ranges::sort(dirs, [](const stdfs::path& a, const stdfs::path& b) { return a.native().size() > b.native().size(); });
  return dirs;
}

// A new v1 cpuset cgroup has no CPUs and no memory nodes, and takes no
// process until it has: it gets its parent's.
Result<void> inherit_cpuset(const stdfs::path& dir) {
  for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
    std::error_code ec;
    // Hierarchies without the cpuset controller lack these files, and nothing is done there.
    if (!stdfs::exists(dir / file, ec)) continue;
    auto parents = platform::fs::read_file(dir.parent_path() / file, kFileMaxBytes);
    if (!parents) return std::unexpected(std::move(parents.error()).with_context("read " + (dir.parent_path() / file).native()));
    if (auto written = platform::fs::write_file(dir / file, *parents); !written) {
      return std::unexpected(std::move(written.error()).with_context("write " + (dir / file).native()));
    }
  }
  return {};
}

// A cgroup.procs that can't be read counts as empty. The signals are sent without waiting, so
// members may still be there on return.
void kill_members(const stdfs::path& dir) {
  std::istringstream pids(platform::fs::read_file(dir / "cgroup.procs", kFileMaxBytes).value_or(""));
  for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
}

}  // namespace

Result<std::vector<OwnCgroup>> own_cgroups() {
  auto mountinfo = platform::fs::read_file("/proc/self/mountinfo", kFileMaxBytes);
  if (!mountinfo) return std::unexpected(std::move(mountinfo.error()).with_context("read /proc/self/mountinfo"));
  auto mounts = mount_table::parse_mountinfo(*mountinfo);
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  auto memberships = platform::fs::read_file("/proc/self/cgroup", kFileMaxBytes);
  if (!memberships) return std::unexpected(std::move(memberships.error()).with_context("read /proc/self/cgroup"));

  std::vector<OwnCgroup> own;
  std::istringstream lines(*memberships);
  for (std::string line; std::getline(lines, line);) {
    // "<hierarchy id>:<controllers>:<path>"; no controllers on the unified hierarchy.
    const auto first = line.find(':');
    // In "4:cpu,cpuacct:/a" the colons are at 1 and 13, which gives the controllers "cpu,cpuacct"
    // and the path "/a". Later colons stay part of the path.
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool unified = controllers.empty();
    for (const auto& entry : *mounts) {
      const bool same = unified ? entry.fs_type == "cgroup2"
                                : entry.fs_type == "cgroup" && mounts_controllers(entry, controllers);
      if (!same) continue;
      // A mount of the right hierarchy may show a part of it that leaves out this cgroup; the
      // search then goes on to later mounts.
      if (auto dir = dir_under(entry, path)) {
        own.push_back(OwnCgroup{entry.mount_point, std::move(*dir), unified});
        break;
      }
    }
  }
  return own;
}

Result<std::vector<stdfs::path>> make_own_child_cgroups(const stdfs::path& name) {
  auto own = own_cgroups();
  if (!own) return std::unexpected(std::move(own.error()));
  std::vector<stdfs::path> made;
  // rmdir removes a cgroup although its directory shows control files, so no file has to be
  // deleted first.
  auto undo = [&made](Error error) {
    for (const auto& dir : made) ::rmdir(dir.c_str());
    return std::unexpected(std::move(error));
  };
  for (const auto& cgroup : *own) {
    const stdfs::path dir = cgroup.dir / name;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Building the message could change errno, so its value is taken first.
      const int err = errno;
      return undo(Error::from_errno("make cgroup " + dir.native(), err));
    }
    // Recorded before the cpuset step, so that undo removes this directory too if that step fails.
    // A cgroup that already exists fails in mkdir and is not recorded, so undo leaves it in place.
    made.push_back(dir);
    if (auto inherited = inherit_cpuset(dir); !inherited) return undo(std::move(inherited.error()));
  }
  return made;
}

Result<void> remove_cgroup_tree(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return {};
  const auto dirs = tree_deepest_first(dir);
  for (const auto& member : dirs) kill_members(member);
  // The limit covers the whole tree, not each directory.
  const auto deadline = std::chrono::steady_clock::now() + kLeaveLimit;
  for (const auto& member : dirs) {
    // A killed process leaves its cgroup once it has exited.
    for (;;) {
      const int err = ::rmdir(member.c_str()) == 0 ? 0 : errno;
      if (err == 0 || err == ENOENT) break;
      // EBUSY means that the cgroup still has members or children, which may pass, so it is tried
      // again until the deadline. Other errors end the removal at once.
      if (err != EBUSY || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(Error::from_errno("remove cgroup " + member.native(), err));
      }
      std::this_thread::sleep_for(kLeavePoll);
    }
  }
  return {};
}

}  // namespace kelvo::platform::testing
