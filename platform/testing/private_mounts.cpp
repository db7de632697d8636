/*
 * Moves the process into its own mount namespace and covers chosen directories with empty tmpfs,
 * keeping the source and build trees reachable. For a directory to be covered, hold_trees_under
 * first opens the trees lying below it, then the tmpfs is mounted, and bind_back mounts the trees
 * again at their old paths through the open descriptors. That order matters, since the tmpfs hides
 * the paths from ordinary lookup.
 */
#include "platform/testing/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "build_paths.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::testing {

namespace {

namespace stdfs = std::filesystem;

// Set once all steps of enter_private_mounts have succeeded, so a failure halfway leaves it false.
std::atomic<bool> entered{false};

// A directory of the program's own that a tmpfs is about to hide, held open
// so that it can be bound back over the tmpfs.
struct HeldTree {
  stdfs::path path;
  platform::fs::UniqueFd fd;
};

// Purely lexical, so both paths must be resolved beforehand. Against "/tmp", "/tmp/a" gives "a"
// and passes, "/tmp" gives "." and "/home" gives "../home", which both fail. Comparing the whole
// first component lets a name such as "..a" pass.
bool strictly_under(const stdfs::path& path, const stdfs::path& dir) {
  const auto relative = path.lexically_relative(dir);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The source and build trees lying under `dir` (a tree cloned under /tmp):
// the test programs spawn their stand-ins and read their files from there.
Result<std::vector<HeldTree>> hold_trees_under(const stdfs::path& dir) {
  std::error_code ec;
  const stdfs::path real_dir = stdfs::weakly_canonical(dir, ec);
  if (ec) return std::unexpected(Error("resolve " + dir.native() + ": " + ec.message()));
  std::vector<stdfs::path> trees;
  for (const std::string_view tree : {std::string_view(build_paths::kSourceDir), std::string_view(build_paths::kBinaryDir)}) {
    const stdfs::path real_tree = stdfs::weakly_canonical(tree, ec);
    if (ec) return std::unexpected(Error("resolve " + std::string(tree) + ": " + ec.message()));
    // A build made in the source directory gives the same path twice; it is kept once.
    if (strictly_under(real_tree, real_dir) && std::ranges::find(trees, real_tree) == trees.end()) {
      trees.push_back(real_tree);
    }
  }
  std::vector<HeldTree> held;
  for (const auto& tree : trees) {
    // A build tree inside the source tree comes back with it.
    const bool inside_another =
        std::ranges::any_of(trees, [&](const auto& other) { return strictly_under(tree, other); });
    if (inside_another) continue;
    // O_PATH is enough for a descriptor that just names the directory as a mount source.
    platform::fs::UniqueFd fd(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::from_errno("open " + tree.native(), errno));
    held.push_back(HeldTree{tree, std::move(fd)});
  }
  return held;
}

Result<void> bind_back(const std::vector<HeldTree>& trees) {
  for (const auto& tree : trees) {
    std::error_code ec;
    // The fresh tmpfs is empty, so the mount point has to be made again.
    stdfs::create_directories(tree.path, ec);
    if (ec) return std::unexpected(Error("create " + tree.path.native() + ": " + ec.message()));
    // The /proc link leads to the opened directory itself, where its path would now lead into the
    // tmpfs.
    const std::string source = "/proc/self/fd/" + std::to_string(tree.fd.get());
    if (::mount(source.c_str(), tree.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return std::unexpected(Error::from_errno("bind " + tree.path.native() + " back", errno));
    }
  }
  return {};
}

}  // namespace

bool in_private_mounts() { return entered.load(); }

Result<void> enter_private_mounts(const std::vector<std::string>& tmpfs_over, const std::string& mode) {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(Error::from_errno("unshare mount namespace", errno));
  // Has to come before the other mounts: the new namespace starts with copies of the old mounts,
  // and shared ones would pass the tmpfs mounts on to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(Error::from_errno("make / private", errno));
  }
  const std::string options = "mode=" + mode;
  for (const auto& dir : tmpfs_over) {
    // Opened after unshare, so that the descriptors belong to this namespace's mounts; the kernel
    // refuses to bind from another one's.
    auto trees = hold_trees_under(dir);
    if (!trees) return std::unexpected(trees.error());
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::unexpected(Error::from_errno("mount tmpfs on " + dir, errno));
    }
    if (auto bound = bind_back(*trees); !bound) return bound;
  }
  entered = true;
  return {};
}

}  // namespace kelvo::platform::testing
