/*
 * Turns what lies below a rooted directory into sync entries: directories, symlinks and regular
 * files. Both entry points go through describe_entry; read_entry loads a file's content, while
 * walk_source_tree records only its size, so a listing stays small. The walk is depth-first over
 * an explicit stack of levels, and a directory is listed before its children. Any error or
 * exceeded limit ends the walk, and entries already appended to the output stay there.
 */
#include "shim/mount_sync/source_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "shared-types/path_components.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::mount_sync {

namespace {

using platform::Error;
using platform::Result;
using platform::fs::OpenedEntry;
using platform::fs::RootedDir;
using platform::fs::UniqueFd;
using shared_types::RelativePath;

// Later leaves a file's bytes empty and reports only its size.
enum class Content { Read, Later };

// The whole target of a link, however long.
Result<std::string> read_link_target(int dir_fd, const std::string& leaf, const RelativePath& relative) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, leaf.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(Error::os(errno).with_context("readlinkat " + relative.path()));
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. A result of 4096 bytes is therefore read again with room for 8192.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<SyncEntry> read_symlink(RootedDir& root, const RelativePath& relative, std::string path) {
  const std::string& leaf = relative.file_name();
  if (leaf.empty()) return std::unexpected(Error("path has no filename component"));
  // The name is passed on as a C string, which would end at the nul and name a different entry.
  if (leaf.find('\0') != std::string::npos) return std::unexpected(Error("leaf contains nul byte: " + relative.path()));
  const std::string parent = relative.parent();
  auto root_fd = root.fd();
  UniqueFd dir;
  if (!parent.empty()) {
    // The parent is opened beneath the root and the link is then read by its last component, so
    // the link itself is not followed.
    auto opened = root_fd ? platform::fs::open_beneath(*root_fd, parent, O_PATH | O_DIRECTORY | O_CLOEXEC)
                          : std::unexpected(root_fd.error());
    if (!opened) return std::unexpected(std::move(opened.error()).with_context("open parent of " + relative.path()));
    dir = std::move(*opened);
  } else {
    // An entry directly in the root has no parent to open. The root's descriptor is duplicated so
    // that dir owns one in both branches and closing it leaves the root open.
    dir.reset(root_fd ? ::fcntl(*root_fd, F_DUPFD_CLOEXEC, 0) : -1);
    if (!dir) {
      Error cause = root_fd ? Error::os(errno) : root_fd.error();
      return std::unexpected(std::move(cause).with_context("dup root fd for " + relative.path()));
    }
  }
  auto target = read_link_target(dir.get(), leaf, relative);
  if (!target) return std::unexpected(std::move(target.error()));
  return SyncEntry{SyncEntry::Symlink{std::move(path), std::move(*target)}};
}

// An entry and, for a file, its size when it was opened.
struct Described {
  // Empty for kinds that are not synced, such as sockets, pipes and devices.
  std::optional<SyncEntry> entry;
  std::uint64_t file_size = 0;
};

Result<Described> describe_entry(RootedDir& root, const RelativePath& relative, const SyncLimits& limits,
                                 Content content) {
  auto opened = platform::fs::open_entry(root, relative);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const struct stat& status = opened->status;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  const EntryAttributes attributes{status.st_mode & 07777, status.st_uid, status.st_gid};
  std::string path = shared_types::join_path(root.path(), relative.path());
  if (S_ISDIR(status.st_mode)) {
    return Described{SyncEntry{SyncEntry::Dir{std::move(path), attributes}}};
  }
  if (S_ISLNK(status.st_mode)) {
    auto link = read_symlink(root, relative, std::move(path));
    if (!link) return std::unexpected(std::move(link.error()));
    return Described{std::move(*link)};
  }
  if (!S_ISREG(status.st_mode)) return Described{};
  // Checked even when the content is not wanted, so a walk already fails on a file that could not
  // be sent. The read below gets the limit as well, because the file may grow after this check.
  if (static_cast<std::uint64_t>(status.st_size) > limits.max_file_bytes) {
    return std::unexpected(
        Error(fmt::format("file {} is larger than one WriteFile can carry ({} bytes)", path, limits.max_file_bytes)));
  }
  std::string bytes;
  if (content == Content::Read) {
    auto read = platform::fs::read_opened_file(*opened, relative, limits.max_file_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
  }
  return Described{SyncEntry{SyncEntry::File{std::move(path), std::move(bytes), attributes}},
                   static_cast<std::uint64_t>(status.st_size)};
}

// Every name in the directory, in the kernel's order.
Result<std::vector<std::string>> list_names(RootedDir& root, const RelativePath& dir) {
  const std::string context = "read_dir open " + dir.path();
  auto root_fd = with_context(root.fd(), context);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  auto fd = platform::fs::open_beneath(*root_fd, dir.path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return std::unexpected(std::move(fd.error()).with_context("openat2_relative").with_context(context));
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return std::unexpected(Error::os(errno).with_context("fdopendir"));
  // From here closedir closes the descriptor. Released only after fdopendir succeeds, since on
  // failure it still belongs to fd.
  fd->release();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, and it is
    // not reset on success.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // Saved first because closedir may change errno.
      const int err = errno;
      ::closedir(stream);
      if (err != 0) return std::unexpected(Error::os(err).with_context("readdir"));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<RelativePath> child_path(const RelativePath& dir, const std::string& name) {
  // Names on disk can be arbitrary bytes. One that is not UTF-8 fails the whole walk instead of
  // being skipped.
  if (!shared_types::is_valid_utf8(name)) {
    return std::unexpected(Error(fmt::format("child name {} is not valid UTF-8", shared_types::quoted(name))));
  }
  if (name.find('/') != std::string::npos) {
    return std::unexpected(Error("child name must be a single component: " + name));
  }
  return RelativePath::parse("child path", dir.path() + "/" + name);
}

// One directory being walked: its names and the next one to visit.
struct Level {
  RelativePath dir;
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

Result<std::optional<SyncEntry>> read_entry(RootedDir& root, const RelativePath& relative, const SyncLimits& limits) {
  auto described = describe_entry(root, relative, limits, Content::Read);
  if (!described) return std::unexpected(std::move(described.error()));
  // Empty when the entry exists but is of a kind that is not synced.
  return std::move(described->entry);
}

Result<void> walk_source_tree(RootedDir& root, const RelativePath& dir, std::uint32_t depth,
                              std::vector<ListedEntry>& out, const SyncLimits& limits) {
  std::uint64_t bytes = 0;
  std::vector<Level> levels;
  // Lists `listed` at `level_depth` and makes it the level being walked.
  const auto enter = [&](const RelativePath& listed, std::uint64_t level_depth) -> Result<void> {
    // With depth 0 and a maximum of 3, directories at depths 0, 1 and 2 are listed and one at
    // depth 3 is an error, even if it is empty.
    if (level_depth >= limits.max_depth) {
      return std::unexpected(Error(fmt::format("mount source tree exceeds maximum depth of {}", limits.max_depth)));
    }
    auto names = list_names(root, listed);
    if (!names) return std::unexpected(std::move(names.error()));
    levels.push_back(Level{listed, std::move(*names)});
    return {};
  };
  if (auto entered = enter(dir, depth); !entered) return entered;
  const std::string source = shared_types::join_path(root.path(), dir.path());
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    // next moves on before any descent, so the walk resumes at the following name when the child's
    // level is popped.
    auto child = child_path(level.dir, level.names[level.next++]);
    if (!child) return std::unexpected(std::move(child.error()));
    auto described = describe_entry(root, *child, limits, Content::Later);
    if (!described) return std::unexpected(std::move(described.error()));
    if (!described->entry) continue;
    // Counts what the caller already had in the output too, so calls sharing one vector share this
    // budget, whereas the byte total starts at zero in each call. With a limit of 2, the third
    // entry fails.
    if (out.size() >= limits.max_entries) {
      return std::unexpected(
          Error(fmt::format("mount source tree {} exceeds the budget of {} entries", source, limits.max_entries)));
    }
    bytes += described->file_size;
    if (bytes > limits.max_bytes) {
      return std::unexpected(
          Error(fmt::format("mount source tree {} exceeds the budget of {} bytes", source, limits.max_bytes)));
    }
    // Read before the entry is moved from.
    const bool is_dir = described->entry->is_dir();
    out.push_back(ListedEntry{*child, std::move(*described->entry), described->file_size});
    if (is_dir) {
      // The stack's size gives the child's depth: with only the starting directory on it, the
      // child is at depth + 1. Entering adds to the vector and may move its elements, so the level
      // reference must not be used afterwards.
      if (auto entered = enter(*child, depth + levels.size()); !entered) return entered;
    }
  }
  return {};
}

}  // namespace kelvo::shim::mount_sync
