/*
 * Looks at a pod's emptyDir directories on the host, either to find the group that marks them or
 * to describe each one as a protocol message. Both queries use the same helper to list the
 * directories, so they share its order and get an empty list when it refuses the uid or cannot
 * read the directory. Trouble with a single entry raises no error.
 */
#include "shim/sandbox/emptydir.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <filesystem>
#include <string>

#include "shared-types/unicode.hpp"
#include "shared-types/validators.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace fs = std::filesystem;

constexpr long kTmpfsMagic = 0x01021994;

// The volume directories' paths in directory order; none for a refused uid or an unreadable directory.
std::vector<fs::path> volume_entries(const shared_types::HostPaths& paths, std::string_view pod_uid) {
  // Must come before the join: with an absolute right-hand side, the path operator would discard
  // everything to its left.
  if (!shared_types::validate_no_whitespace("sandbox_uid", pod_uid)) return {};
  const fs::path dir = paths("/var/lib/kubelet/pods") / pod_uid / "volumes" / "kubernetes.io~empty-dir";
  std::vector<fs::path> entries;
  std::error_code error;
  // The error_code overloads do not throw. An error midway ends the loop, and the entries found so
  // far are still returned.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
}

}  // namespace

std::optional<std::uint32_t> find_emptydir_fsgroup(const shared_types::HostPaths& paths, std::string_view pod_uid) {
  for (const auto& entry : volume_entries(paths, pod_uid)) {
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) continue;
    // A directory with mode 2775 and group 2000 gives 2000, and later entries are not looked at.
    if (status.st_mode & S_ISGID) return status.st_gid;
  }
  return std::nullopt;
}

std::vector<qiz::sandboxruntime::EmptyDirVolume> list_emptydir_volumes(const shared_types::HostPaths& paths,
                                                                       std::string_view pod_uid) {
  std::vector<qiz::sandboxruntime::EmptyDirVolume> volumes;
  for (const auto& entry : volume_entries(paths, pod_uid)) {
    // Protobuf string fields need valid UTF-8, so such a path is left out before a message is
    // added for it.
    if (!shared_types::is_valid_utf8(entry.native())) continue;
    auto& volume = volumes.emplace_back();
    volume.set_name(entry.native());
    struct statfs file_system {};
    // If statfs fails, the volume stays in the list, just without the memory flag and size.
    if (::statfs(entry.c_str(), &file_system) == 0 && file_system.f_type == kTmpfsMagic) {
      volume.set_memory_backed(true);
      // Both factors are widened before multiplying: 16384 blocks of 4096 bytes give 67108864, or
      // 64 MiB.
      volume.set_size_limit(static_cast<std::uint64_t>(file_system.f_blocks) *
                            static_cast<std::uint64_t>(file_system.f_bsize));
    }
  }
  return volumes;
}

}  // namespace kelvo::shim::sandbox
